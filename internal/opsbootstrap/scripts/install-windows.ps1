# Quarrix device-side install on Windows: checks the kit, installs or keeps
# the endpoint identity, pairs through the enrollment mailbox and switches
# the services to the relay route.
param(
    [Parameter(Mandatory = $true)][string]$Kit
)
$ErrorActionPreference = 'Stop'
$MailboxLimit = 131072

function Stop-Install([string]$Message) {
    throw "Quarrix onboarding failed: $Message"
}

function Get-Sha256([string]$Path) {
    (Get-FileHash -LiteralPath $Path -Algorithm SHA256).Hash.ToLowerInvariant()
}

# A rerun compares what an earlier run saved: a file cut short by a stop
# must never be found, so it appears whole or not at all.
function Write-FileWhole([string]$Path, [byte[]]$Bytes) {
    $partial = $Path + '.partial'
    if (Test-Path -LiteralPath $partial) {
        Remove-Item -LiteralPath $partial -Force
    }
    [IO.File]::WriteAllBytes($partial, $Bytes)
    [IO.File]::Move($partial, $Path)
}

function Test-Https([string]$Value, [string]$Scheme) {
    $uri = $null
    if (-not [Uri]::TryCreate($Value, [UriKind]::Absolute, [ref]$uri)) {
        return $false
    }
    return $uri.Scheme -eq $Scheme -and $uri.UserInfo -eq '' -and $uri.Query -eq '' -and $uri.Fragment -eq ''
}

$Invite = Get-Content -LiteralPath (Join-Path $Kit 'invite.json') -Raw -Encoding UTF8 | ConvertFrom-Json
$now = [DateTimeOffset]::UtcNow.ToUnixTimeSeconds()
if ($Invite.schema -cne 'quarrix.windows-invitation/v1' -or $Invite.platform -cne 'windows' -or
    $Invite.goarch -cne 'amd64') {
    Stop-Install 'the invitation is not for Windows on AMD64'
}
if ($Invite.id -cnotmatch '^[0-9a-f]{32}$' -or [long]$Invite.expires_at -le $now -or [long]$Invite.sequence -lt 42) {
    Stop-Install 'the invitation is invalid or expired'
}
if ($Invite.subject -cnotmatch '^[A-Za-z0-9][A-Za-z0-9._-]{2,63}$' -or
    $Invite.admin_sha256 -notmatch '^[0-9a-fA-F]{64}$' -or $Invite.release_key_sha256 -notmatch '^[0-9a-fA-F]{64}$' -or
    $Invite.token -cnotmatch '^[A-Za-z0-9_-]{32,128}$' -or $Invite.route -cnotmatch '^[A-Za-z0-9_-]{16,128}$') {
    Stop-Install 'the invitation is invalid'
}
if (-not (Test-Https $Invite.url 'https') -or -not ([Uri]$Invite.url).AbsolutePath.EndsWith('/' + $Invite.id) -or
    -not (Test-Https $Invite.relay_url 'wss')) {
    Stop-Install 'the invitation URLs are invalid'
}
$Package = Join-Path $Kit 'package'
if ((Get-Sha256 (Join-Path $Package 'windows\release-public.pem')) -ne $Invite.release_key_sha256.ToLowerInvariant()) {
    Stop-Install 'the package release key differs from the invitation'
}
if ((Get-Sha256 (Join-Path $Kit 'package.tar.gz')) -ne $Invite.package_sha256) {
    Stop-Install 'the package archive differs from the invitation'
}

$relay = [Uri]$Invite.relay_url
$relayPort = if ($relay.IsDefaultPort -or $relay.Port -lt 0) { 443 } else { $relay.Port }
& (Join-Path $Package 'windows\Test-QuarrixPrerequisites.ps1') -RelayHost $relay.Host -RelayPort $relayPort
if ($LASTEXITCODE -ne 0) {
    Stop-Install 'the prerequisites are not met'
}

$QuarrixData = Join-Path $env:ProgramData 'Quarrix'
$Bundle = Join-Path $QuarrixData 'Bootstrap\agent-bundle.cbor'
$Marker = Join-Path $Kit 'foundation.json'
if (Test-Path -LiteralPath $Marker) {
    $seen = Get-Content -LiteralPath $Marker -Raw -Encoding UTF8 | ConvertFrom-Json
    if ($seen.id -cne $Invite.id -or $seen.subject -cne $Invite.subject -or (Get-Sha256 $Bundle) -ne $seen.fingerprint) {
        Stop-Install 'this kit was used for another identity'
    }
} else {
    if ((Get-Service -Name 'QuarrixAgent' -ErrorAction SilentlyContinue) -or
        (Test-Path -LiteralPath (Join-Path $QuarrixData 'Agent\state.json'))) {
        Stop-Install 'the device is already installed and keeps its pairing'
    }
    & (Join-Path $Package 'windows\Install-QuarrixFoundation.ps1') -Subject $Invite.subject -PackagePath $Package -MinimumSequence ([long]$Invite.sequence)
    if ($LASTEXITCODE -ne 0) {
        Stop-Install 'the foundation install failed'
    }
    $record = [ordered]@{ id = $Invite.id; subject = $Invite.subject; fingerprint = (Get-Sha256 $Bundle) }
    Write-FileWhole $Marker ((New-Object Text.UTF8Encoding($false)).GetBytes(($record | ConvertTo-Json -Compress)))
}
$Fingerprint = Get-Sha256 $Bundle

$Deadline = [Math]::Min([long]$Invite.expires_at, $now + 600)

# One mailbox request: the body, or $null for 404.
function Invoke-Mailbox([string]$Name, [byte[]]$Body) {
    $request = [Net.HttpWebRequest]::Create($Invite.url + '/' + $Name)
    $request.AllowAutoRedirect = $false
    $request.Timeout = 20000
    $request.ReadWriteTimeout = 20000
    $request.Headers.Add('Authorization', 'Bearer ' + $Invite.token)
    if ($null -ne $Body) {
        if ($Body.Length -gt $MailboxLimit) {
            Stop-Install "$Name is larger than $MailboxLimit bytes"
        }
        $request.Method = 'PUT'
        $request.ContentType = 'application/octet-stream'
        $request.ContentLength = $Body.Length
        $stream = $request.GetRequestStream()
        try { $stream.Write($Body, 0, $Body.Length) } finally { $stream.Dispose() }
    } else {
        $request.Method = 'GET'
    }
    try {
        $response = $request.GetResponse()
    } catch [Net.WebException] {
        $failed = $_.Exception.Response
        if ($null -ne $failed -and [int]$failed.StatusCode -eq 404) {
            $failed.Dispose()
            return $null
        }
        throw
    }
    try {
        if ([int]$response.StatusCode -lt 200 -or [int]$response.StatusCode -gt 299) {
            Stop-Install "mailbox $Name answered HTTP $([int]$response.StatusCode)"
        }
        $in = $response.GetResponseStream()
        $memory = New-Object IO.MemoryStream
        $buffer = New-Object byte[] 65536
        while (($n = $in.Read($buffer, 0, $buffer.Length)) -gt 0) {
            $memory.Write($buffer, 0, $n)
            if ($memory.Length -gt $MailboxLimit) {
                Stop-Install "mailbox $Name answered more than $MailboxLimit bytes"
            }
        }
        return , $memory.ToArray()
    } finally {
        $response.Dispose()
    }
}

function Send-Artifact([string]$Path) {
    $null = Invoke-Mailbox (Split-Path -Leaf $Path) ([IO.File]::ReadAllBytes($Path))
}

# Waits for an artifact and saves it; a copy saved earlier must be the same.
function Receive-Artifact([string]$Name, [string]$Folder) {
    while ($true) {
        $body = Invoke-Mailbox $Name $null
        if ($null -ne $body) {
            break
        }
        if ([DateTimeOffset]::UtcNow.ToUnixTimeSeconds() + 2 -ge $Deadline) {
            Stop-Install "$Name did not arrive before the deadline"
        }
        Start-Sleep -Seconds 2
    }
    if ($null -eq $Folder) {
        return , $body
    }
    $target = Join-Path $Folder $Name
    if (Test-Path -LiteralPath $target) {
        $saved = [IO.File]::ReadAllBytes($target)
        if ([Convert]::ToBase64String($saved) -cne [Convert]::ToBase64String($body)) {
            Stop-Install "$Name changed in the mailbox"
        }
    } else {
        Write-FileWhole $target $body
    }
    return , $body
}

Send-Artifact $Bundle
Send-Artifact (Join-Path $QuarrixData 'Bootstrap\agent-token.sha256')
Write-Output ''
Write-Output ('=' * 68)
Write-Output 'Go back to the console: Add device, Confirm device.'
Write-Output 'Copy only the QUARRIX_PAIRING_FINGERPRINT line into its fingerprint field.'
Write-Output ''
Write-Output ('QUARRIX_PAIRING_FINGERPRINT=' + $Fingerprint)
Write-Output ''
Write-Output 'Keep this window open while the console confirms (at most 10 minutes).'
Write-Output ('=' * 68)
Write-Output ''

$Handoff = Join-Path $QuarrixData ('Bootstrap\onboarding-' + $Invite.id)
if (-not (Test-Path -LiteralPath $Handoff)) {
    New-Item -ItemType Directory -Path $Handoff | Out-Null
}
$Pairing = Join-Path $Package 'windows\Advance-QuarrixPairing.ps1'
$null = Receive-Artifact 'request.cbor' $Handoff
if (-not (Test-Path -LiteralPath (Join-Path $Handoff 'response.cbor'))) {
    $adminDigest = $Invite.admin_sha256.ToLowerInvariant()
    & $Pairing -Phase Accept -Folder $Handoff -ExpectedAdminDigest $adminDigest
    if ($LASTEXITCODE -ne 0) {
        Stop-Install 'accepting the pairing request failed'
    }
}
Send-Artifact (Join-Path $Handoff 'response.cbor')
$null = Receive-Artifact 'confirmation.cbor' $Handoff
if (-not (Test-Path -LiteralPath (Join-Path $Handoff 'receipt.cbor'))) {
    & $Pairing -Phase Finalize -Folder $Handoff
    if ($LASTEXITCODE -ne 0) {
        Stop-Install 'finalizing the pairing failed'
    }
}
Send-Artifact (Join-Path $Handoff 'receipt.cbor')

$activate = [Text.Encoding]::UTF8.GetString((Receive-Artifact 'activate.json' $null)) | ConvertFrom-Json
if ($activate.activate -ne $true) {
    Stop-Install 'the activation record is invalid'
}
$recover = @{
    RelayUrl = $Invite.relay_url
    Route = $Invite.route
    PackagePath = $Package
    MinimumSequence = [long]$Invite.sequence
}
if (@($Invite.p2p_stun).Count -gt 0) {
    $recover.StunServers = @($Invite.p2p_stun)
}
& (Join-Path $Package 'windows\Recover-QuarrixPairedServices.ps1') @recover
if ($LASTEXITCODE -ne 0) {
    Stop-Install 'switching the services to the relay route failed'
}
foreach ($name in @('QuarrixAgent', 'QuarrixSession', 'QuarrixOwner')) {
    $service = Get-CimInstance -ClassName Win32_Service -Filter "Name='$name'"
    if ($null -eq $service -or $service.State -ne 'Running' -or $service.StartMode -ne 'Auto') {
        Stop-Install "service $name is not running with automatic start"
    }
}
Write-Output "Quarrix endpoint $($Invite.subject) is installed and paired."
