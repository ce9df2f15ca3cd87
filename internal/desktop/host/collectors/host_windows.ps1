# Leaves the host's record in $r; the console appends the observer and the
# conversion. Every error stops the script (the console's prefix).
Add-Type -TypeDefinition @'
using System;
using System.ComponentModel;
using System.Runtime.InteropServices;
public static class SorvenetHostMetrics {
  [StructLayout(LayoutKind.Sequential)]
  public class MemoryStatus {
    public uint Length = (uint)Marshal.SizeOf(typeof(MemoryStatus));
    public uint MemoryLoad;
    public ulong TotalPhys;
    public ulong AvailPhys;
    public ulong TotalPageFile;
    public ulong AvailPageFile;
    public ulong TotalVirtual;
    public ulong AvailVirtual;
    public ulong AvailExtendedVirtual;
  }
  [DllImport("kernel32.dll", SetLastError = true)]
  static extern bool GlobalMemoryStatusEx([In, Out] MemoryStatus status);
  [DllImport("kernel32.dll", SetLastError = true)]
  static extern bool GetSystemTimes(out long idle, out long kernel, out long user);
  [DllImport("kernel32.dll")]
  public static extern ulong GetTickCount64();
  public static MemoryStatus Memory() {
    MemoryStatus s = new MemoryStatus();
    if (!GlobalMemoryStatusEx(s)) { throw new Win32Exception(Marshal.GetLastWin32Error()); }
    return s;
  }
  // Idle time and kernel plus user time, or null when the call fails.
  public static long[] Times() {
    long idle, kernel, user;
    if (!GetSystemTimes(out idle, out kernel, out user)) { return null; }
    return new long[] { idle, kernel + user };
  }
}
'@
$memory = [SorvenetHostMetrics]::Memory()
$version = Get-ItemProperty -Path 'HKLM:\SOFTWARE\Microsoft\Windows NT\CurrentVersion'
$architecture = 'x86'
if ([Environment]::Is64BitOperatingSystem) { $architecture = 'x64' }
$machineEnv = Get-ItemProperty -Path 'HKLM:\SYSTEM\CurrentControlSet\Control\Session Manager\Environment' -ErrorAction SilentlyContinue
if ($machineEnv -and $machineEnv.PROCESSOR_ARCHITECTURE) { $architecture = [string]$machineEnv.PROCESSOR_ARCHITECTURE }
$cpu = Get-ItemProperty -Path 'HKLM:\HARDWARE\DESCRIPTION\System\CentralProcessor\0' -ErrorAction SilentlyContinue
$cpuName = $null
if ($cpu) { $cpuName = [string]$cpu.ProcessorNameString }
$disks = @([IO.DriveInfo]::GetDrives() | Where-Object { $_.DriveType -eq 'Fixed' -and $_.IsReady } | Select-Object -First 256 | ForEach-Object {
  [ordered]@{ device = $_.Name.TrimEnd('\'); mount = $_.Name.Replace('\', '/'); total_bytes = [int64]$_.TotalSize; used_bytes = [int64]($_.TotalSize - $_.TotalFreeSpace) }
})
$systemRoot = [IO.Path]::GetPathRoot([Environment]::SystemDirectory).Replace('\', '/')
$diskTotal = [int64]0
$diskUsed = [int64]0
foreach ($d in $disks) { if ($d.mount -eq $systemRoot) { $diskTotal = [int64]$d.total_bytes; $diskUsed = [int64]$d.used_bytes } }
$addresses = @([Net.NetworkInformation.NetworkInterface]::GetAllNetworkInterfaces() | ForEach-Object {
  $name = $_.Name
  $_.GetIPProperties().UnicastAddresses | ForEach-Object { [ordered]@{ interface = [string]$name; address = ([string]$_.Address).Split('%')[0] } }
} | Select-Object -First 128)
$r = [ordered]@{
  hostname = [string][Environment]::MachineName
  os_name = [string]$version.ProductName
  kernel = [string][Environment]::OSVersion.Version
  architecture = $architecture
  timezone = [string][TimeZoneInfo]::Local.Id
  uptime_seconds = [int64][Math]::Round([SorvenetHostMetrics]::GetTickCount64() / 1000)
  cpu_model = $cpuName
  cpu_cores = [int64][Environment]::ProcessorCount
  memory_total_bytes = [int64]$memory.TotalPhys
  memory_used_bytes = [int64]($memory.TotalPhys - $memory.AvailPhys)
  disk_total_bytes = $diskTotal
  disk_used_bytes = $diskUsed
  addresses = @($addresses)
  disks = @($disks)
}
$first = [SorvenetHostMetrics]::Times()
Start-Sleep -Milliseconds 250
$second = [SorvenetHostMetrics]::Times()
$usable = $false
if ($first -and $second) {
  $idle = $second[0] - $first[0]
  $total = $second[1] - $first[1]
  if ($total -gt 0 -and $idle -ge 0 -and $idle -le $total) {
    $r['cpu_usage_percent'] = [Math]::Round(100 * (1 - $idle / $total), 1)
    $usable = $true
  }
}
if (-not $usable) { $r['cpu_usage_unavailable'] = $true }
