# Quarrix install command for Windows: downloads the pinned kit and package
# from the enrollment mailbox into a protected folder, checks both digests
# and hands over to the kit's installer. Run in an elevated PowerShell.
$ErrorActionPreference = 'Stop'
$Url = '__URL__'
$Token = '__TOKEN__'
$KitHash = '__KIT_HASH__'
$PackageHash = '__PACKAGE_HASH__'

function Stop-Install([string]$Message) {
    throw "Quarrix install failed: $Message"
}

$principal = New-Object Security.Principal.WindowsPrincipal([Security.Principal.WindowsIdentity]::GetCurrent())
if (-not $principal.IsInRole([Security.Principal.WindowsBuiltInRole]::Administrator)) {
    Stop-Install 'run this command in an elevated PowerShell'
}
if (-not [Environment]::Is64BitProcess -or $env:PROCESSOR_ARCHITECTURE -ne 'AMD64') {
    Stop-Install 'this command is for 64-bit PowerShell on AMD64 machines'
}
$uri = [Uri]$Url
if ($uri.Scheme -ne 'https' -or $uri.UserInfo -ne '' -or $uri.Query -ne '' -or $uri.Fragment -ne '' -or
    $uri.AbsolutePath -notmatch '/[0-9a-f]{32}$') {
    Stop-Install 'the invitation URL is invalid'
}
$InvitationId = $uri.AbsolutePath.Substring($uri.AbsolutePath.Length - 32)
$Tar = Join-Path $env:SystemRoot 'System32\tar.exe'
if (-not (Test-Path -LiteralPath $Tar -PathType Leaf)) {
    Stop-Install 'the system tar.exe is missing'
}
[Net.ServicePointManager]::SecurityProtocol = [Net.SecurityProtocolType]::Tls12

$System = New-Object Security.Principal.SecurityIdentifier('S-1-5-18')
$Admins = New-Object Security.Principal.SecurityIdentifier('S-1-5-32-544')

# Only the system account and the administrators may own or reach the folder.
function Protect-Folder([string]$Path) {
    if (-not (Test-Path -LiteralPath $Path)) {
        New-Item -ItemType Directory -Path $Path | Out-Null
    }
    $item = Get-Item -LiteralPath $Path -Force
    if (-not $item.PSIsContainer -or ($item.Attributes -band [IO.FileAttributes]::ReparsePoint)) {
        Stop-Install "$Path is not a plain folder"
    }
    $acl = Get-Acl -LiteralPath $Path
    $owner = $acl.GetOwner([Security.Principal.SecurityIdentifier])
    if ($owner -ne $System -and $owner -ne $Admins) {
        Stop-Install "$Path is owned by another account"
    }
    $acl = New-Object Security.AccessControl.DirectorySecurity
    $acl.SetOwner($Admins)
    $acl.SetAccessRuleProtection($true, $false)
    $inherit = [Security.AccessControl.InheritanceFlags]'ContainerInherit, ObjectInherit'
    foreach ($sid in @($System, $Admins)) {
        $rule = New-Object Security.AccessControl.FileSystemAccessRule($sid, 'FullControl', $inherit,
            [Security.AccessControl.PropagationFlags]::None, [Security.AccessControl.AccessControlType]::Allow)
        $acl.AddAccessRule($rule)
    }
    Set-Acl -LiteralPath $Path -AclObject $acl
}

function Get-Sha256([string]$Path) {
    (Get-FileHash -LiteralPath $Path -Algorithm SHA256).Hash.ToLowerInvariant()
}

function Get-Artifact([string]$Name, [string]$Expected, [long]$Limit, [string]$Folder) {
    $target = Join-Path $Folder $Name
    if (Test-Path -LiteralPath $target) {
        $item = Get-Item -LiteralPath $target -Force
        if (-not ($item.Attributes -band [IO.FileAttributes]::ReparsePoint) -and -not $item.PSIsContainer -and
            (Get-Sha256 $target) -eq $Expected) {
            return
        }
        Remove-Item -LiteralPath $target -Force
    }
    $request = [Net.HttpWebRequest]::Create("$Url/$Name")
    $request.Method = 'GET'
    $request.AllowAutoRedirect = $false
    $request.Timeout = 30000
    $request.ReadWriteTimeout = 30000
    $request.Headers.Add('Authorization', "Bearer $Token")
    $response = $request.GetResponse()
    try {
        if ([int]$response.StatusCode -ne 200) {
            Stop-Install "download of $Name answered HTTP $([int]$response.StatusCode)"
        }
        if ($response.ContentLength -lt 0 -or $response.ContentLength -gt $Limit) {
            Stop-Install "download of $Name has no length within $Limit bytes"
        }
        $in = $response.GetResponseStream()
        $out = [IO.File]::Open($target, [IO.FileMode]::CreateNew, [IO.FileAccess]::Write)
        try {
            $buffer = New-Object byte[] 65536
            [long]$total = 0
            while (($n = $in.Read($buffer, 0, $buffer.Length)) -gt 0) {
                $total += $n
                if ($total -gt $Limit) {
                    Stop-Install "download of $Name exceeds $Limit bytes"
                }
                $out.Write($buffer, 0, $n)
            }
        } finally {
            $out.Dispose()
            $in.Dispose()
        }
    } finally {
        $response.Dispose()
    }
    if ((Get-Sha256 $target) -ne $Expected) {
        Stop-Install "$Name does not have the expected SHA-256"
    }
}

$Root = Join-Path $env:ProgramData 'Quarrix-install'
Protect-Folder $Root
$Folder = Join-Path $Root ('onboarding-' + $InvitationId)
Protect-Folder $Folder
Get-Artifact 'kit.tar.gz' $KitHash 1048576 $Folder
Get-Artifact 'package.tar.gz' $PackageHash 134217728 $Folder
foreach ($archive in @('kit.tar.gz', 'package.tar.gz')) {
    & $Tar -xzf (Join-Path $Folder $archive) -C $Folder
    if ($LASTEXITCODE -ne 0) {
        Stop-Install "extracting $archive failed"
    }
}
& (Join-Path $Folder 'install-windows.ps1') -Kit $Folder
