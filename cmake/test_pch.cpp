// The precompiled header every test executable shares: GoogleTest, GoogleMock,
// nlohmann/json and the standard headers most tests include. It is built once
// and reused, so each test file skips parsing them again.
