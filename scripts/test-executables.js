// Reads `ctest --show-only=json-v1` on standard input and prints each
// GoogleTest executable once: its path, the working folder ("-" for none) and
// the environment CTest gives its tests (entries joined by \x1f), tab-separated.
// Tests that are not GoogleTest cases (no --gtest_filter) are left out; an
// executable that is not built fails, so a missing one is never skipped.
'use strict';

let input = '';
process.stdin.setEncoding('utf8');
process.stdin.on('data', (chunk) => { input += chunk; });
process.stdin.on('end', () => {
  const tests = JSON.parse(input).tests || [];
  const seen = new Map();
  const missing = [];
  for (const test of tests) {
    if (/_NOT_BUILT$/.test(test.name) && !test.command) {
      missing.push(test.name.replace(/_NOT_BUILT$/, ''));
      continue;
    }
    const command = test.command || [];
    if (command.length === 0 || !command.some((arg) => arg.startsWith('--gtest_filter='))) continue;
    if (seen.has(command[0])) continue;
    const props = new Map((test.properties || []).map((p) => [p.name, p.value]));
    const env = props.get('ENVIRONMENT') || [];
    // "-" for no working folder: an empty field would vanish between two tabs.
    seen.set(command[0], [command[0], props.get('WORKING_DIRECTORY') || '-', env.join('\x1f')].join('\t'));
  }
  if (missing.length > 0) {
    process.stderr.write(`test-executables: not built: ${missing.join(', ')}\n`);
    process.exit(1);
  }
  for (const line of seen.values()) process.stdout.write(line + '\n');
});
