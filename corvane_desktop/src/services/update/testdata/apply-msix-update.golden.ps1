# Corvane: installs a staged MSIX package. Written by the application with
# this machine's values filled in; runs after the application has ended.
$ErrorActionPreference = 'Continue'
$LogPath = 'C:\ProgramData\Corvane\updates\apply-update.log'
try { New-Item -ItemType Directory -Force -Path (Split-Path -Parent $LogPath) | Out-Null } catch {}
$MsixPath = 'C:\Users\O''Neil ’’ ‛‛ZZ_PID_ZZ\AppData\Roaming\Corvane\updates\corvane-windows-1.30.0.msix'
$ParentPid = 4242
$StatusPath = 'C:\ProgramData\Corvane\updates\apply-update-status.json'
$Expected = '1.30.0'
$PackageName = 'net.pellwick.corvane'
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
function Compare-Version($A, $B) {
  function Parts($V) {
    if ($null -eq $V) { return @(0, 0, 0, 0) }
    $t = [string]$V
    if ($t.StartsWith('v') -or $t.StartsWith('V')) { $t = $t.Substring(1) }
    $pieces = $t.Trim().Split('.')
    $out = @()
    for ($i = 0; $i -lt 4; $i++) {
      $n = 0
      if ($i -lt $pieces.Length -and [int]::TryParse($pieces[$i], [ref]$n)) { $out += $n } else { $out += 0 }
    }
    return $out
  }
  $a = Parts $A; $b = Parts $B
  for ($i = 0; $i -lt 4; $i++) { if ($a[$i] -lt $b[$i]) { return -1 }; if ($a[$i] -gt $b[$i]) { return 1 } }
  return 0
}

Write-Log ('=' * 64)
Write-Log ('msix-updater start pid=' + $PID + ' parent=' + $ParentPid)
Write-Log ('msix=' + $MsixPath)
Write-Log ('expected=' + $Expected)
$pre = Get-AppxPackage -Name $PackageName -ErrorAction SilentlyContinue
if ($pre) { Write-Log ('pre-install: ' + $pre.Version + ' PFN=' + $pre.PackageFamilyName); $current = [string]$pre.Version }
else { Write-Log 'pre-install: package not currently installed for this user'; $current = 'none' }
Write-Status 'starting' $true ('apply script started, current=' + $current + ' target=' + $Expected)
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

  Write-Status 'installing-msix' $true 'Installing new version (MSIX)'
  Write-Log ('Add-AppPackage ' + $MsixPath)
  try {
    $out = Add-AppPackage -Path $MsixPath -ForceApplicationShutdown -ErrorAction Stop 2>&1
    foreach ($line in @($out)) { Write-Log ('  Add-AppPackage: ' + $line) }
    Write-Log 'Add-AppPackage returned without throwing'
  } catch { Write-Log ('Add-AppPackage threw: ' + $_) }

  $installedOk = $false
  $post = Get-AppxPackage -Name $PackageName -ErrorAction SilentlyContinue
  if ($post) {
    Write-Log ('post-install: ' + $post.Version + ' PFN=' + $post.PackageFamilyName)
    if ((Compare-Version ([string]$post.Version) $Expected) -ge 0) {
      $installedOk = $true
      Write-Log ('verified: installed version >= expected ' + $Expected)
    } else {
      Write-Log ('WARN: post-install version ' + $post.Version + ' < expected ' + $Expected + ' — Add-AppPackage no-op')
    }
  } else {
    Write-Log 'WARN: post-install Get-AppxPackage returned null'
  }

  if (-not $installedOk) {
    Write-Log 'Add-AppPackage failed verification — falling back to ms-appinstaller URI'
    Write-Status 'fallback-appinstaller' $false 'Auto-install failed. Opening Windows App Installer for manual confirmation.'
    $opened = $false
    try {
      Start-Process -FilePath ('ms-appinstaller:?source=' + $MsixPath) -ErrorAction Stop
      $opened = $true
      Write-Log 'ms-appinstaller launched — user must confirm install in the dialog'
      Write-Status 'fallback-appinstaller' $true 'Windows App Installer dialog opened — please confirm.'
    } catch { Write-Log ('ms-appinstaller launch threw: ' + $_) }
    if (-not $opened) {
      try {
        Start-Process -FilePath 'explorer.exe' -ArgumentList ('/select,"' + $MsixPath + '"') -ErrorAction Stop
        Write-Log 'opened explorer to MSIX file — user can double-click to install'
        Write-Status 'fallback-explorer' $true ('Could not install automatically. The .msix file is at ' + $MsixPath + ' — double-click it to install.')
      } catch {
        Write-Log ('FATAL: every install fallback failed: ' + $_)
        Write-Status 'error' $false ('Every install fallback failed. Install the MSIX manually: ' + $MsixPath)
        exit 1
      }
    }
    Restart-Runner ' (fallback)'
    exit 0
  }

  if ($script:serviceWasRunning) {
    Write-Log 'restarting CorvaneService'
    Write-Status 'starting-service' $true 'Restarting background service'
    try { Start-Service -Name 'CorvaneService' -ErrorAction Stop } catch { Write-Log ('Start-Service: ' + $_) }
  }
  if ($script:taskWasRunning) {
    Write-Log 'restarting scheduled task CorvaneService'
    schtasks /Run /TN $TaskName 2>&1 | Out-Null
  }

  $aumid = $post.PackageFamilyName + '!App'
  $directExe = Join-Path $post.InstallLocation 'corvane_desktop.exe'
  $exists = Test-Path -LiteralPath $directExe
  Write-Status 'launching' $true 'Starting new version'
  Write-Log 'relaunch attempts:'
  Write-Log ('  aumid=' + $aumid)
  Write-Log ('  installLocation=' + $post.InstallLocation)
  Write-Log ('  directExe=' + $directExe + ' (exists=' + $exists + ')')
  $launched = $false
  try { Start-Process -FilePath 'explorer.exe' -ArgumentList ('shell:AppsFolder\' + $aumid) -ErrorAction Stop; $launched = $true; Write-Log '[attempt 1] shell:AppsFolder via Start-Process: ok' }
  catch { Write-Log ('[attempt 1] shell:AppsFolder Start-Process threw: ' + $_) }
  if (-not $launched) {
    try { Invoke-Item -LiteralPath ('shell:AppsFolder\' + $aumid) -ErrorAction Stop; $launched = $true; Write-Log '[attempt 2] shell:AppsFolder via Invoke-Item: ok' }
    catch { Write-Log ('[attempt 2] Invoke-Item threw: ' + $_) }
  }
  if (-not $launched -and $exists) {
    try { Start-Process -FilePath $directExe -ErrorAction Stop; $launched = $true; Write-Log '[attempt 3] direct EXE launch: ok' }
    catch { Write-Log ('[attempt 3] direct EXE launch threw: ' + $_) }
  }
  if (-not $launched) {
    try {
      $launchTask = 'Corvane-PostUpdateLaunch'
      $cleanupTask = $launchTask + '-cleanup'
      $at = (Get-Date).AddSeconds(5).ToString('HH:mm:ss')
      # Every single-quote character PowerShell knows is doubled inside the literals.
      $quotes = "['" + [char]0x2018 + [char]0x2019 + [char]0x201A + [char]0x201B + "]"
      $exeLit = "'" + ($directExe -replace $quotes, '$0$0') + "'"
      $idLit = "'" + (('shell:AppsFolder\' + $aumid) -replace $quotes, '$0$0') + "'"
      $cmd = 'powershell -NoProfile -WindowStyle Hidden -Command "if (Test-Path -LiteralPath ' + $exeLit + ') { Start-Process -FilePath ' + $exeLit + ' } else { Start-Process -FilePath explorer.exe -ArgumentList ' + $idLit + ' }"'
      foreach ($line in @(schtasks /Create /F /SC ONCE /ST $at /TN $launchTask /TR $cmd /RL LIMITED 2>&1)) { Write-Log ('  schtasks: ' + $line) }
      $at2 = (Get-Date).AddSeconds(65).ToString('HH:mm:ss')
      $cmd2 = 'cmd /c schtasks /Delete /TN ' + $launchTask + ' /F & schtasks /Delete /TN ' + $cleanupTask + ' /F'
      schtasks /Create /F /SC ONCE /ST $at2 /TN $cleanupTask /TR $cmd2 /RL LIMITED 2>&1 | Out-Null
      Write-Log ('[attempt 4] Task Scheduler one-shot registered for ' + $at)
      $launched = $true
    } catch { Write-Log ('[attempt 4] schtasks threw: ' + $_) }
  }
  if (-not $launched) {
    Write-Status 'launching' $false 'Update installed but could not auto-launch. Open Corvane from the Start menu.'
    Write-Log 'WARN: every relaunch attempt failed — user must open manually'
  }

  Write-Log 'cleanup msix'
  Remove-Item -LiteralPath $MsixPath -Force -ErrorAction SilentlyContinue
  $suffix = if ($launched) { ' and relaunched' } else { ' — open from Start menu' }
  Write-Status 'done' $true ('Updated to MSIX ' + $post.Version + $suffix)
  Write-Log ('done — installed=' + $post.Version + ' launched=' + $launched)
} catch {
  Write-Log ('FAILED: ' + $_)
  Write-Status 'error' $false ('Apply script crashed: ' + $_)
  exit 1
}
