# Reads $query and $layer; every error stops the script (the console's prefix).
# Win32_Product is never read: reading it can start repairs.
$coverage = @()
$rows = @()
$gaps = @()
function Test-Match([string]$text) { return $text.IndexOf($query, [StringComparison]::OrdinalIgnoreCase) -ge 0 }
try {
  switch ($layer) {
    'packages' {
      $coverage += 'uninstall-registry-metadata'
      foreach ($key in @('HKLM:\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\*', 'HKLM:\SOFTWARE\WOW6432Node\Microsoft\Windows\CurrentVersion\Uninstall\*')) {
        $rows += @(Get-ItemProperty -Path $key -ErrorAction SilentlyContinue | Where-Object { $_.DisplayName -and (Test-Match ([string]$_.DisplayName)) } | Select-Object -First 48 | ForEach-Object { [ordered]@{ source = 'registry'; name = [string]$_.DisplayName; version = [string]$_.DisplayVersion } })
      }
      $gaps += 'registry-does-not-cover-portable-or-container-software'
    }
    'processes' {
      $coverage += 'process-name-metadata'
      $rows += @(Get-Process | Where-Object { Test-Match ([string]$_.ProcessName) } | Select-Object -First 48 | ForEach-Object { [ordered]@{ source = 'process'; name = [string]$_.ProcessName; Id = [int64]$_.Id; Path = [string]$_.Path; state = 'running'; version = 'unknown' } })
      $gaps += 'process-name-does-not-prove-version;some-process-paths-may-be-inaccessible'
    }
    'containers' {
      $tool = @('docker', 'podman') | Where-Object { Get-Command $_ -ErrorAction SilentlyContinue } | Select-Object -First 1
      if ($tool) {
        $lines = @(& $tool ps -a --no-trunc --format '{{.Names}}|{{.Image}}|{{.State}}' | Select-Object -First 48)
        if ($LASTEXITCODE -ne 0) { throw 'container-probe-failed' }
        $coverage += 'container-metadata'
        $rows += @($lines | Where-Object { $_ } | ForEach-Object { $f = $_.Split('|'); [ordered]@{ name = [string]$f[0]; image = [string]$f[1]; state = [string]$f[2]; runtime_version = 'unknown' } })
      } else {
        $gaps += 'container-tool-unavailable'
      }
      $gaps += 'container-filesystems-not-inspected;image-is-not-runtime-version'
    }
    'paths' {
      $coverage += 'bounded-standard-bin-directories'
      foreach ($dir in @('C:\Program Files', 'C:\Program Files (x86)', 'C:\tools', 'C:\bin')) {
        if (Test-Path -LiteralPath $dir) {
          $rows += @(Get-ChildItem -LiteralPath $dir -ErrorAction SilentlyContinue | Where-Object { Test-Match $_.Name } | Select-Object -First 48 | ForEach-Object { [ordered]@{ source = 'standard-directory'; path = [string]$_.FullName; version = 'unknown' } })
        }
      }
      $gaps += 'bounded-paths-only;arbitrary-directories-not-searched'
    }
    default { throw 'invalid-layer' }
  }
} catch {
  $gaps += 'probe-unavailable'
}
[ordered]@{ schema = 'quarrix.software-probe/v1'; query = $query; layer = $layer; checked_at = [DateTime]::UtcNow.ToString("yyyy-MM-dd'T'HH:mm:ss.fffffff'Z'"); coverage = @($coverage); rows = @($rows | Select-Object -First 48); gaps = @($gaps | Select-Object -Unique); absence_proven = $false } | ConvertTo-Json -Compress -Depth 8
