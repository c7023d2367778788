// The precompiled header the product's libraries, the executable and the
// benchmarks share: the standard headers most of their files include. It is
// built once with their options and reused, so each file skips parsing them.
