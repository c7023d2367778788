# Corvane: applies an extracted update archive over the install folder.
# Written by the application with this machine's values filled in; runs
# after the application has ended.
$ErrorActionPreference = 'Continue'
$LogPath = 'C:\ProgramData\Corvane\updates\apply-update.log'
try { New-Item -ItemType Directory -Force -Path (Split-Path -Parent $LogPath) | Out-Null } catch {}
$InstallDir = 'C:\Program Files\Corvane ZZ_EXE_ZZ'
$ExtractDir = 'C:\Users\O''Neil ’’ ‛‛ZZ_PID_ZZ\AppData\Roaming\Corvane\updates\extract-1.30.0'
$ZipPath = 'C:\Users\O''Neil ’’ ‛‛ZZ_PID_ZZ\AppData\Roaming\Corvane\updates\corvane-windows-1.30.0.zip'
$ParentPid = 4242
$NewExe = 'C:\Program Files\Corvane ZZ_EXE_ZZ\corvane_desktop.exe'
$StatusPath = 'C:\ProgramData\Corvane\updates\apply-update-status.json'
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

Write-Log ('updater start pid=' + $PID + ' parent=' + $ParentPid + ' dir=' + $InstallDir)
Write-Status 'starting' $true 'apply script started'
try {
  $serviceWasRunning = $false
  $svc = Get-Service -Name 'CorvaneService' -ErrorAction SilentlyContinue
  if ($svc) {
    Write-Log ('CorvaneService status=' + $svc.Status)
    if ($svc.Status -eq 'Running') {
      $serviceWasRunning = $true
      Write-Log 'stopping CorvaneService'
      Write-Status 'stopping-service' $true 'Stopping background service'
      $stopped = $true
      try { Stop-Service -Name 'CorvaneService' -Force -ErrorAction Stop } catch { $stopped = $false; Write-Log ('Stop-Service threw: ' + $_) }
      if ($stopped) {
        for ($i = 0; $i -lt 15; $i++) { $svc.Refresh(); if ($svc.Status -eq 'Stopped') { break }; Start-Sleep -Seconds 1 }
      }
    }
  }
  $taskWasRunning = Test-TaskRunning
  if ($taskWasRunning) {
    Write-Log 'ending scheduled task CorvaneService'
    schtasks /End /TN $TaskName 2>&1 | Out-Null
  }

  Write-Log ('waiting for parent pid ' + $ParentPid + ' to exit')
  $gone = $false
  for ($i = 0; $i -lt 15; $i++) {
    if (-not (Get-Process -Id $ParentPid -ErrorAction SilentlyContinue)) { $gone = $true; break }
    Start-Sleep -Seconds 1
  }
  if (-not $gone) {
    Write-Log 'parent still alive after 15s — forcing'
    Stop-Process -Id $ParentPid -Force -ErrorAction SilentlyContinue
  }

  Write-Status 'killing-processes' $true 'Closing Corvane processes'
  Write-Log 'killing remaining corvane_desktop.exe processes'
  foreach ($p in @(Get-Process -Name 'corvane_desktop' -ErrorAction SilentlyContinue)) {
    Write-Log ('  killing PID ' + $p.Id)
    try { Stop-Process -Id $p.Id -Force -ErrorAction Stop } catch { Write-Log ('    failed: ' + $_) }
  }
  Start-Sleep -Seconds 2

  # Copy without purge (/E): files of the install folder that the
  # archive does not hold are left alone.
  Write-Status 'copying-files' $true 'Copying new files to install folder'
  Write-Log ('copying ' + $ExtractDir + ' -> ' + $InstallDir)
  robocopy $ExtractDir $InstallDir /E /R:5 /W:1 /NFL /NDL /NJH /NJS | Out-Null
  $rc = $LASTEXITCODE
  Write-Log ('robocopy exit=' + $rc)
  if ($rc -ge 8) {
    Write-Log 'robocopy failed — copying file-by-file as fallback'
    foreach ($item in @(Get-ChildItem -LiteralPath $ExtractDir -Recurse -Force)) {
      $rel = $item.FullName.Substring($ExtractDir.Length).TrimStart('\', '/')
      $dest = Join-Path $InstallDir $rel
      if ($item.PSIsContainer) {
        if (-not (Test-Path -LiteralPath $dest)) { New-Item -ItemType Directory -Force -Path $dest | Out-Null }
      } else {
        $destDir = Split-Path -Parent $dest
        if (-not (Test-Path -LiteralPath $destDir)) { New-Item -ItemType Directory -Force -Path $destDir | Out-Null }
        try { Copy-Item -LiteralPath $item.FullName -Destination $dest -Force -ErrorAction Stop }
        catch { Write-Log ('  Copy-Item failed: ' + $item.FullName + ' — ' + $_) }
      }
    }
  }

  if (-not (Test-Path -LiteralPath $NewExe)) {
    $msg = 'new EXE missing after copy: ' + $NewExe
    Write-Log ('FATAL: ' + $msg); Write-Status 'verify' $false $msg; exit 1
  }
  $size = (Get-Item -LiteralPath $NewExe).Length
  if ($size -lt 1024) {
    $msg = 'new EXE suspiciously small (' + $size + ' bytes): ' + $NewExe
    Write-Log ('FATAL: ' + $msg); Write-Status 'verify' $false $msg; exit 1
  }
  Write-Log ('verified ' + $NewExe + ' size=' + $size)

  if ($serviceWasRunning) {
    Write-Log 'restarting CorvaneService'
    Write-Status 'starting-service' $true 'Restarting background service'
    try { Start-Service -Name 'CorvaneService' -ErrorAction Stop } catch { Write-Log ('Start-Service threw (non-fatal): ' + $_) }
  }
  if ($taskWasRunning) {
    Write-Log 'restarting scheduled task CorvaneService'
    schtasks /Run /TN $TaskName 2>&1 | Out-Null
  }

  Write-Status 'launching' $true 'Starting new version'
  Write-Log ('launching ' + $NewExe)
  $proc = $null
  try { $proc = Start-Process -FilePath $NewExe -PassThru -ErrorAction Stop } catch { Write-Log ('Start-Process threw: ' + $_) }
  if (-not $proc) {
    $msg = 'Start-Process returned null — new EXE did not launch. Verify the file at ' + $NewExe + ' opens cleanly when double-clicked, or reinstall from https://corvane.example/download'
    Write-Log ('FATAL: ' + $msg); Write-Status 'launching' $false $msg; exit 1
  }
  Write-Log ('launched pid=' + $proc.Id + ' name=' + $proc.ProcessName)

  Write-Log 'cleaning up staging artefacts'
  Remove-Item -LiteralPath $ZipPath -Force -ErrorAction SilentlyContinue
  Remove-Item -LiteralPath $ExtractDir -Recurse -Force -ErrorAction SilentlyContinue
  Write-Status 'done' $true ('Updated and restarted (pid ' + $proc.Id + ')')
  Write-Log 'done'
} catch {
  Write-Log ('FAILED: ' + $_)
  Write-Status 'error' $false ('Apply script crashed: ' + $_)
  exit 1
}
