$r = [ordered]@{ addresses = @(); state = 'unknown' }
try {
  foreach ($a in @(Get-NetIPAddress -ErrorAction SilentlyContinue)) {
    if ($a.IPAddress -ne '127.0.0.1' -and $a.IPAddress -ne '::1') {
      $r.addresses += [ordered]@{ interface = [string]$a.InterfaceAlias; address = [string]$a.IPAddress; scope = 'interface' }
    }
  }
} catch {}
try {
  $watch = [Diagnostics.Stopwatch]::StartNew()
  $w = Invoke-WebRequest -UseBasicParsing -Uri $observer -MaximumRedirection 0 -TimeoutSec 4
  $ip = [Net.IPAddress]::Parse(([string]$w.Content).Trim())
  $r.public_ip = $ip.ToString()
  $r.duration_ms = $watch.Elapsed.TotalMilliseconds
  $r.state = 'connected'
} catch {
  $r.state = 'unreachable'
  $r.error = 'https-probe-failed'
}
$r | ConvertTo-Json -Compress -Depth 4
