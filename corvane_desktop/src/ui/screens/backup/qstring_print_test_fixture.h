#pragma once
// Test failures of this page name texts instead of their bytes.
#include <QtCore/QString>

#include <ostream>

inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }
