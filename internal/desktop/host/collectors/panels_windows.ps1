# Reads $section; every error stops the script (the console's prefix).
$backend = 'windows'
$columns = @()
$rows = @()
switch ($section) {
  'host-services' {
    $columns = @('name', 'state', 'description')
    $rows = @(Get-Service | ForEach-Object { [ordered]@{ name = [string]$_.Name; state = [string]$_.Status; description = [string]$_.DisplayName } })
  }
  'host-startup' {
    $columns = @('name', 'state', 'mode')
    $rows = @(Get-CimInstance -ClassName Win32_Service | ForEach-Object { [ordered]@{ name = [string]$_.Name; state = [string]$_.State; mode = [string]$_.StartMode } })
  }
  'host-docker' {
    $backend = 'docker'
    $columns = @('name', 'image', 'state', 'status', 'ports', 'id')
    $lines = @(& docker.exe ps -a --no-trunc --format '{{json .}}')
    if ($LASTEXITCODE -ne 0) { throw 'docker ps failed' }
    $rows = @($lines | Where-Object { $_ } | ForEach-Object { $c = $_ | ConvertFrom-Json; [ordered]@{ name = [string]$c.Names; image = [string]$c.Image; state = [string]$c.State; status = [string]$c.Status; ports = [string]$c.Ports; id = [string]$c.ID } })
  }
  'host-network' {
    $columns = @('kind', 'name', 'address', 'state', 'detail')
    $rows = @(Get-NetIPAddress | ForEach-Object { [ordered]@{ kind = 'interface'; name = [string]$_.InterfaceAlias; address = [string]$_.IPAddress + '/' + [string]$_.PrefixLength; state = [string]$_.AddressState; detail = [string]$_.AddressFamily } })
    $rows += @(Get-NetRoute | ForEach-Object { [ordered]@{ kind = 'route'; name = [string]$_.InterfaceAlias; address = [string]$_.DestinationPrefix; state = [string]$_.State; detail = [string]$_.NextHop } })
    $rows += @(Get-NetTCPConnection -State Listen | ForEach-Object { [ordered]@{ kind = 'listener'; name = 'TCP'; address = [string]$_.LocalAddress + ':' + [string]$_.LocalPort; state = 'Listen'; detail = 'PID ' + [string]$_.OwningProcess } })
  }
  'host-firewall' {
    $columns = @('name', 'description', 'direction', 'action', 'state', 'profile')
    $rows = @(Get-NetFirewallRule | ForEach-Object { [ordered]@{ name = [string]$_.Name; description = [string]$_.DisplayName; direction = [string]$_.Direction; action = [string]$_.Action; state = [string]$_.Enabled; profile = [string]$_.Profile } })
  }
  'host-logs' {
    $columns = @('time', 'level', 'source', 'message')
    $rows = @(Get-WinEvent -LogName System -MaxEvents 100 | ForEach-Object { [ordered]@{ time = $_.TimeCreated.ToUniversalTime().ToString('o'); level = [string]$_.LevelDisplayName; source = [string]$_.ProviderName; message = [string]$_.Message } })
  }
  'host-settings' {
    $columns = @('name', 'value')
    $rows = @(
      [ordered]@{ name = 'hostname'; value = [string]$env:COMPUTERNAME },
      [ordered]@{ name = 'user'; value = [string][Security.Principal.WindowsIdentity]::GetCurrent().Name },
      [ordered]@{ name = 'time'; value = (Get-Date).ToString('o') },
      [ordered]@{ name = 'timezone'; value = [string](Get-TimeZone).Id }
    )
  }
  default { throw 'Unknown section' }
}
[ordered]@{ schema = 'quarrix.host-panel/v1'; section = $section; backend = $backend; columns = @($columns); rows = @($rows) } | ConvertTo-Json -Compress -Depth 6
