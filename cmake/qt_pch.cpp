// The precompiled headers of the code that uses Qt (position-independent):
// the standard headers, nlohmann/json and QtWidgets, and for the tests also
// GoogleTest and QtTest. Built once with their options and reused, so each
// file skips parsing them.
