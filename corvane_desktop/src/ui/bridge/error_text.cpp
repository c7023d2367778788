/*
 * Turns a captured exception into display text, reading its message as UTF-8.
 */
#include "ui/bridge/error_text.h"

#include "common/errors.h"

namespace corvane::ui {

QString errorText(const std::exception_ptr& error) { return QString::fromStdString(exceptionWhat(error)); }

}  // namespace corvane::ui
