# Corvane: runs a staged installer. Written by the application with this
# machine's values filled in; runs after the application has ended.
$ErrorActionPreference = 'Continue'
$LogPath = 'C:\ProgramData\Corvane\updates\apply-update.log'
try { New-Item -ItemType Directory -Force -Path (Split-Path -Parent $LogPath) | Out-Null } catch {}
$SetupPath = 'C:\Users\O''Neil ’’ ‛‛ZZ_PID_ZZ\AppData\Roaming\Corvane\updates\corvane-windows-1.30.0.exe'
$ParentPid = 4242
$InstallDir = 'C:\Program Files\Corvane ZZ_EXE_ZZ'
$NewExe = 'C:\Program Files\Corvane ZZ_EXE_ZZ\corvane_desktop.exe'
$StatusPath = 'C:\ProgramData\Corvane\updates\apply-update-status.json'
$Expected = '1.30.0'
$Publisher = 'Pellwick Software Ltd.'
$TaskName = 'CorvaneService'

function Write-Log([string]$Text) {
  try { Add-Content -LiteralPath $LogPath -Value ('[' + (Get-Date -Format o) + '] ' + $Text) -Encoding UTF8 } catch {}
}
function Write-Status([string]$Phase, [bool]$Ok, [string]$Message) {
  try {
    $json = @{ phase = $Phase; ok = $Ok; message = $Message; timestamp = (Get-Date -Format o) } | ConvertTo-Json -Compress
    Set-Content -LiteralPath $StatusPath -Value $json -Encoding UTF8
  } catch { Write-Log ('WriteStatus failed: ' + $_) }
}
# The background runner is a scheduled task: it is ended beside the other
# processes and started again after the swap when it had been running.
function Test-TaskRunning {
  try { return ((schtasks /Query /TN $TaskName /FO CSV /NH 2>$null) -match '"Running"') } catch { return $false }
}
function Restart-Runner([string]$Suffix) {
  if ($script:serviceWasRunning) {
    try { Start-Service -Name 'CorvaneService' -ErrorAction Stop } catch { Write-Log ('Start-Service' + $Suffix + ': ' + $_) }
  }
  if ($script:taskWasRunning) {
    Write-Log 'restarting scheduled task CorvaneService'
    schtasks /Run /TN $TaskName 2>&1 | Out-Null
  }
}
# The installer lies in the user's own staging folder and runs elevated:
# its signature and publisher are checked again right before each start, so
# a file swapped after the application checked it never runs.
function Assert-Signed {
  $sig = Get-AuthenticodeSignature -LiteralPath $SetupPath
  $subject = if ($sig.SignerCertificate) { $sig.SignerCertificate.GetNameInfo('SimpleName', $false) } else { '' }
  if ($sig.Status -ne 'Valid' -or $subject -ne $Publisher) {
    $msg = 'installer signature check failed (' + $sig.Status + ', signer ' + $subject + '): ' + $SetupPath
    Write-Log ('FATAL: ' + $msg)
    Write-Status 'error' $false ('Could not install automatically. Run the installer manually: ' + $SetupPath)
    Restart-Runner ''
    exit 1
  }
  Write-Log ('signature verified: ' + $subject)
}

Write-Log ('=' * 64)
Write-Log ('exe-updater start pid=' + $PID + ' parent=' + $ParentPid)
Write-Log ('setup=' + $SetupPath)
Write-Log ('installDir=' + $InstallDir)
Write-Log ('expected=' + $Expected)
Write-Status 'starting' $true ('apply script started, target=' + $Expected)
try {
  $script:serviceWasRunning = $false
  $svc = Get-Service -Name 'CorvaneService' -ErrorAction SilentlyContinue
  if ($svc -and $svc.Status -eq 'Running') {
    $script:serviceWasRunning = $true
    Write-Log 'stopping CorvaneService'
    Write-Status 'stopping-service' $true 'Stopping background service'
    try { Stop-Service -Name 'CorvaneService' -Force -ErrorAction Stop } catch { Write-Log ('Stop-Service: ' + $_) }
    for ($i = 0; $i -lt 15; $i++) { $svc.Refresh(); if ($svc.Status -eq 'Stopped') { break }; Start-Sleep -Seconds 1 }
  } else {
    Write-Log 'no running CorvaneService'
  }
  $script:taskWasRunning = Test-TaskRunning
  if ($script:taskWasRunning) {
    Write-Log 'ending scheduled task CorvaneService'
    schtasks /End /TN $TaskName 2>&1 | Out-Null
  }

  Write-Log ('waiting for parent pid ' + $ParentPid)
  $gone = $false
  for ($i = 0; $i -lt 15; $i++) {
    if (-not (Get-Process -Id $ParentPid -ErrorAction SilentlyContinue)) { $gone = $true; break }
    Start-Sleep -Seconds 1
  }
  if (-not $gone) {
    Write-Log 'parent still alive — forcing'
    Stop-Process -Id $ParentPid -Force -ErrorAction SilentlyContinue
  }

  Write-Status 'killing-processes' $true 'Closing Corvane processes'
  foreach ($p in @(Get-Process -Name 'corvane_desktop' -ErrorAction SilentlyContinue)) {
    Write-Log ('killing pid ' + $p.Id)
    try { Stop-Process -Id $p.Id -Force -ErrorAction Stop } catch { Write-Log ('  failed: ' + $_) }
  }
  Start-Sleep -Seconds 2

  Write-Status 'installing' $true 'Installing new version'
  Write-Log ('Start-Process ' + $SetupPath + ' /VERYSILENT /SUPPRESSMSGBOXES /NORESTART')
  Assert-Signed
  $code = -1
  try {
    $p = Start-Process -FilePath $SetupPath -ArgumentList '/VERYSILENT', '/SUPPRESSMSGBOXES', '/NORESTART', '/LOG' -Verb RunAs -Wait -PassThru -ErrorAction Stop
    $code = $p.ExitCode
    Write-Log ('setup.exe exited with code ' + $code)
  } catch { Write-Log ('Start-Process threw: ' + $_); $code = -1 }

  if ($code -ne 0) {
    Write-Log ('WARN: setup.exe exit=' + $code + ' — attempting visible fallback')
    Write-Status 'fallback-interactive' $false ('Silent install exit=' + $code + ' — opening the installer wizard for manual confirmation.')
    Assert-Signed
    try {
      Start-Process -FilePath $SetupPath -Verb RunAs -ErrorAction Stop
      Write-Status 'fallback-interactive' $true 'Installer wizard opened — please complete the install.'
    } catch {
      Write-Log ('FATAL: fallback launch threw: ' + $_)
      Write-Status 'error' $false ('Could not install automatically. Run the installer manually: ' + $SetupPath)
      exit 1
    }
    Restart-Runner ' (fallback)'
    exit 0
  }

  if (-not (Test-Path -LiteralPath $NewExe)) {
    $msg = 'new EXE missing after install: ' + $NewExe
    Write-Log ('FATAL: ' + $msg); Write-Status 'verify' $false $msg; exit 1
  }
  $size = (Get-Item -LiteralPath $NewExe).Length
  if ($size -lt 1024) {
    $msg = 'new EXE suspiciously small (' + $size + ' bytes): ' + $NewExe
    Write-Log ('FATAL: ' + $msg); Write-Status 'verify' $false $msg; exit 1
  }
  Write-Log ('verified ' + $NewExe + ' size=' + $size)

  if ($script:serviceWasRunning) {
    Write-Log 'restarting CorvaneService'
    Write-Status 'starting-service' $true 'Restarting background service'
    try { Start-Service -Name 'CorvaneService' -ErrorAction Stop } catch { Write-Log ('Start-Service: ' + $_) }
  }
  if ($script:taskWasRunning) {
    Write-Log 'restarting scheduled task CorvaneService'
    schtasks /Run /TN $TaskName 2>&1 | Out-Null
  }

  Write-Status 'launching' $true 'Starting new version'
  Write-Log ('launching ' + $NewExe)
  $proc = $null
  try { $proc = Start-Process -FilePath $NewExe -PassThru -ErrorAction Stop } catch { Write-Log ('Start-Process threw: ' + $_) }
  $launched = [bool]$proc
  if (-not $launched) {
    Write-Status 'launching' $false 'Update installed but could not auto-launch. Open Corvane from the Start menu.'
    Write-Log 'WARN: relaunch failed — user must open manually'
  } else {
    Write-Log ('launched pid=' + $proc.Id)
  }

  Write-Log 'cleanup setup.exe'
  Remove-Item -LiteralPath $SetupPath -Force -ErrorAction SilentlyContinue
  $suffix = if ($launched) { ' and relaunched' } else { ' — open from Start menu' }
  Write-Status 'done' $true ('Updated to ' + $Expected + $suffix)
  Write-Log ('done — launched=' + $launched)
} catch {
  Write-Log ('FAILED: ' + $_)
  Write-Status 'error' $false ('Apply script crashed: ' + $_)
  exit 1
}
