// Reads `ctest --show-only=json-v1` on standard input and prints each
// GoogleTest executable once: its path, the working folder ("-" for none) and
// the environment CTest gives its tests (entries joined by \x1f), tab-separated.
// Tests that are not GoogleTest cases (no --gtest_filter) are left out; an
// executable that is not built fails, so a missing one is never skipped.
// An executable with a copy under the sanitizers (<name>_asan_tests, a CTest
// test of its own that runs all its cases in one process, shuffled by
// scripts/test.sh) is left out too: its cases already ran whole and shuffled
// there, with the instrumented code. So is an executable of a single case:
// CTest already ran that case alone in a process of its own, with the same
// environment, so a whole-process run would repeat it and check nothing new.
// The executables come longest first: by the time CTest last measured for
// their cases (its cost file, the optional first argument), else by file
// size, so a long one does not start last.
'use strict';

const fs = require('fs');

// CTest's cost file: "<test> <runs> <average seconds>" per line, then "---"
// and the failed tests' names.
function caseSeconds(costFile) {
  const seconds = new Map();
  if (!costFile || !fs.existsSync(costFile)) return seconds;
  for (const line of fs.readFileSync(costFile, 'utf8').split('\n')) {
    if (line.startsWith('---')) break;
    const fields = line.trim().split(/\s+/);
    if (fields.length === 3 && Number.isFinite(Number(fields[2]))) seconds.set(fields[0], Number(fields[2]));
  }
  return seconds;
}

let input = '';
process.stdin.setEncoding('utf8');
process.stdin.on('data', (chunk) => { input += chunk; });
process.stdin.on('end', () => {
  const tests = JSON.parse(input).tests || [];
  const sanitizedCopies = new Set(tests.map((t) => (t.command || [])[0]).filter((c) => /_asan_tests$/.test(c || '')));
  const casesOf = new Map();
  const costs = caseSeconds(process.argv[2]);
  const secondsOf = new Map();
  for (const test of tests) {
    const command = test.command || [];
    if (command.some((arg) => arg.startsWith('--gtest_filter='))) {
      casesOf.set(command[0], (casesOf.get(command[0]) || 0) + 1);
      secondsOf.set(command[0], (secondsOf.get(command[0]) || 0) + (costs.get(test.name) || 0));
    }
  }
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
    if (sanitizedCopies.has(command[0].replace(/_tests$/, '_asan_tests'))) {
      process.stderr.write(`test-executables: ${command[0]} ran whole and shuffled as its sanitized copy\n`);
      seen.set(command[0], null);
      continue;
    }
    if (casesOf.get(command[0]) === 1) {
      process.stderr.write(`test-executables: ${command[0]} holds one case, which ran alone already\n`);
      seen.set(command[0], null);
      continue;
    }
    const props = new Map((test.properties || []).map((p) => [p.name, p.value]));
    const env = props.get('ENVIRONMENT') || [];
    // "-" for no working folder: an empty field would vanish between two tabs.
    seen.set(command[0], [command[0], props.get('WORKING_DIRECTORY') || '-', env.join('\x1f')].join('\t'));
  }
  if (missing.length > 0) {
    process.stderr.write(`test-executables: not built: ${missing.join(', ')}\n`);
    process.exit(1);
  }
  const measured = [...secondsOf.values()].some((s) => s > 0);
  const weight = (exe) => (measured ? secondsOf.get(exe) || 0 : fs.statSync(exe).size);
  const order = [...seen.keys()].filter((exe) => seen.get(exe) !== null).sort((a, b) => weight(b) - weight(a));
  for (const exe of order) process.stdout.write(seen.get(exe) + '\n');
});
