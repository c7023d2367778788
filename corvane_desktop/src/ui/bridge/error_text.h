#pragma once
// errorText: the text a page shows for an error the bridge handed it (an
// exception's what(), "unknown error" for anything else, empty for none).
#include <QtCore/QString>

#include <exception>

namespace corvane::ui {

QString errorText(const std::exception_ptr& error);

}  // namespace corvane::ui
