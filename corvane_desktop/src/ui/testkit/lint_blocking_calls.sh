#!/usr/bin/env bash
# Fails when a file under the window's sources ($1) starts a nested modal
# loop (->exec() or .exec() on a dialog, menu or drag) or uses a static
# dialog function of QMessageBox, QFileDialog, QInputDialog, QColorDialog or
# QFontDialog: the window never blocks its thread. QApplication::exec(), the
# one main loop, is written as a static call and allowed.
set -u
root="$1"
pattern='(->|\.)exec\(|QMessageBox::(information|warning|critical|question|about|aboutQt)\(|QFileDialog::get[A-Za-z]*\(|QInputDialog::get[A-Za-z]*\(|QColorDialog::getColor\(|QFontDialog::getFont\('
hits="$(grep -rnE --include='*.cpp' --include='*.h' "$pattern" "$root" | grep -v '^[^:]*lint_blocking_calls')"
if [[ -n "$hits" ]]; then
  echo "blocking dialog calls in the window's sources:"
  echo "$hits"
  exit 1
fi
echo "no blocking dialog calls under $root"
