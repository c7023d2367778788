// The one source of the targets that only build a shared precompiled header
// (corvane_test_pch, and with clang corvane_lib_pch, corvane_ui_pch and
// corvane_ui_test_pch): the header is built once and reused, so each batch
// that uses it skips parsing those headers again.
