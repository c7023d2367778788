/*
 * Holds the command-line help as one block of text and serves it whole or cut down to one command.
 * The block is both what the user reads and the data that the per-command help scans, so its
 * indentation carries meaning: a heading starts in the first column, an entry after exactly two
 * blanks, and a line belonging to the entry above after three or more. Whole and filtered output
 * both read the same string, so a reworded entry changes in both. The title line spells out the
 * version as plain text, separate from kAgentVersion, so the two have to be changed together.
 */
#include "cli/usage_text.h"

namespace corvane {

namespace {

// Entries: two blanks, the synopsis padded to 24 characters, then the
// description (column 27); a longer synopsis stands alone and its
// description follows indented by 26 blanks.
const char* const kUsage = R"USAGE(Corvane CLI — Desktop Backup Agent v1.27.3

Usage: corvane <command> [options]

Account & Status:
  status                  Show backup status and account info
  devices                 Show this device info
  devices new-id --confirm
                          Give a copy of another machine (cloned with its
                          disk) an installation id of its own
  version                 Show agent version

Backup & Restore:
  backup start <name>     Start a backup of the named set (or: backup run)
  backup list [N]         List recent N backup jobs (default: 10)
  backup stop             Stop active backup job
  restore list <name>     List the restore points of a set
  restore run <name> --output <dir> [--version <ts-ms>]
                          Restore a restore point (the newest by default)
                          into a folder; SQL Server sets take
                          [--pitr <iso-8601>] [--replace] instead
  sets list               List all backup sets
  sets create file <name> --source <p>[,<p>...] --dest <kind> [options]
                          Create a file backup set (kinds: local, network,
                          s3-compat, azure-blob, cloud)
  sets email <name> <mode>  Set per-set email policy
                            (on | off | only-on-failure)
  sets bandwidth <name> <kbps|off>
                          Cap a set's upload bandwidth, or remove the cap
  sets delete <name>      Delete a set (what it stored stays)
  sets take-over <name> --confirm
                          Run another device's set on this machine from now
                          on (that device stops at its next synchronisation)

Hyper-V Server Backup:
  hyperv status           Check if Hyper-V is installed
  hyperv list             List all Hyper-V VMs on this host (with disks)
  hyperv backup <name>    Run a Hyper-V backup set by name
  hyperv cleanup-checkpoints [vm] [--list]
                          Merge any Corvane-Reference-* checkpoints
                          left over from pre-v1.24 runs, and those a
                          stopped self-test left (Corvane-Selftest-*),
                          back into the parent VHDX. --list previews
                          without changing.

Connectivity & Diagnostics:
  connectivity test       Run an iDrive e2 PUT/GET/verify/DELETE round-trip
                          and print SUCCESS/FAIL + latency_ms + timestamp
  logs list [setId]       List per-run diagnostic logs (optional setId filter)
  logs show <path>        Print a diagnostic log file to stdout

AI Assets (vector databases):
  ai-assets scan          Scan this machine for local AI assets
  ai-assets list [--type T] [--provider P]
                          List detected AI assets, optionally filtered
  ai-assets status        Show the account's AI-asset backup status
  ai-assets connect --provider <p> --api-key <k> [--name <n>] [--endpoint <url>]
                          Connect a cloud vector DB (Pinecone supported in v1)
  ai-assets connections [list|delete <id>]
                          Manage saved AI connections
  ai-assets backup --connection <id> --index <name>
                          Snapshot an index from a connected vector DB
  ai-assets snapshots --asset <id>
                          List versioned snapshots for an AI asset
  ai-assets restore --connection <id> --to <new-name>
      [--snapshot-file <path>] [--from-snapshot <id> --asset <id>]
                          Restore a snapshot to a new index. Use
                          --snapshot-file for local restore, or
                          --from-snapshot to pull from the vault.
  (alias: corvane ai ...)

Restore Assistant (natural-language questions):
  assistant ask "<question>" [--session <id>] [--model sonnet|opus]
                          Ask a natural-language question and stream the
                          answer to stdout. Tool calls show as [tool: name].
                          Pass --json for raw SSE frames as JSON-lines.
  (aliases: corvane ask "<question>" / corvane assistant "<q>")

Schedule:
  schedule list           List all backup sets with their schedules

Reports:
  reports list [N]        List recent N backup reports (default: 20)
  reports retry-pending   Re-submit reports queued by previous failed
                          submissions (HTTP errors at backup-complete time)
  reports show <id>       Show full detail of a report
  reports send <id> [e]   Resend report email (optional comma-list of emails)

Company Usage Reports:
  usage-report show <weekly|monthly> [start-date]
                          Print summary of organization-wide backup usage
                          (start-date is YYYY-MM-DD; defaults to current period)
  usage-report send <weekly|monthly> [emails]
                          Generate the PDF and email recipients (defaults to
                          the configured notification list)

Notifications:
  notifications list      List notification email addresses
  notifications add <e>   Add notification email
  notifications remove <e>  Remove notification email
  notifications test      Send test notification

Team Management:
  users list              List team members
  users invite <e> <r>    Invite user with role (admin/operator/viewer)
  users remove <email>    Remove user from account
  users role <e> <r>      Change user's role

Background Service (cross-platform):
  install-service         Install background service (UAC on Windows)
  uninstall-service       Remove background service
  start-service           Start the service
  stop-service            Stop the service
  service-status          Show service installation + run status

Encryption (v1.8.1+):
  encryption status       Snapshot of the encryption configuration:
                          configured/unlocked, KDF params, DEK fingerprint,
                          active rotation. Pass --json for ops scrapes.
                          The DEK fingerprint is a one-way SHA-256 digest
                          of the key, truncated to 8 bytes — useful as a
                          "did the DEK actually change after rotation?"
                          check WITHOUT exposing the key.

Self-Test (validation harness — v1.8.0+):
  selftest encryption     Local crypto round-trip (safe; no I/O outside temp)
  selftest service --confirm [--force]
                          Round-trip the platform service (DESTRUCTIVE)
  selftest hyperv --vm <name> --confirm
                          Real Hyper-V backup ↔ restore round-trip (DESTRUCTIVE)
  selftest --all [--confirm]
                          Run all suites (destructive ones skipped without
                          --confirm)

Configuration:
  config get <key>        Get a config value
  config set <k> <v>      Set a config value
  update check            Check for agent updates
  update install          Download + apply the latest update
  update diagnose         Print the last apply-update.log + status JSON
                          (useful when an update silently failed)

Options:
  --json                  Output in JSON format (for scripting)
  --help, -h              Show this help; after a command, that command's
                          usage (nothing is run)
  --service               Run the background runner (what the scheduled
                          task starts)
  --tray-only             Start the window hidden in the tray

Config Keys:
  language, encryption_mode, cdp_enabled, cdp_interval,
  bandwidth_limit, theme

Examples:
  corvane status
  corvane status --json
  corvane backup start "Documents"
  corvane backup list 20 --json
  corvane hyperv list
  corvane reports list 50 --json
  corvane reports send <report-id> ops@example.com,admin@example.com
  corvane notifications add ops@example.com
  corvane install-service
  corvane service-status
  corvane encryption status
  corvane encryption status --json
  corvane connectivity test --json
  corvane logs list --json
  corvane logs show "C:\Users\me\AppData\Roaming\Corvane\diagnostic-runs\set-123-1700000000000.log"
)USAGE";

}  // namespace

// Hands out a reference to a single shared string, so callers can scan or print the block without
// copying it. The reference stays usable after the call because the string has static storage.
const std::string& usageText() {
  // Built from the literal on the first call only; later calls skip this line, and the language
  // makes that first initialisation happen once even if several threads arrive together.
  static const std::string text = kUsage;
  return text;
}

// The block already ends in a line feed, so the extra one here produces the empty line after it.
// The flush pushes the text out at once rather than leaving it in the stream's buffer.
void printUsage(std::ostream& out) { out << usageText() << '\n' << std::flush; }

// Walks the block line by line and keeps the matching entries in their original order, wherever
// they stand. For "devices" that gives four lines: the plain "devices" entry, then "devices new-id
// --confirm" with its two description lines; the "version" entry that follows ends the match. The
// comparison is exact, including upper and lower case.
void printCommandUsage(std::ostream& out, const std::string& word) {
  // The entries whose synopsis begins with the word, each with the lines
  // that continue it (indented deeper than an entry).
  std::string entries;
  // Remembers whether the latest line that was not a continuation matched. It has to live outside
  // the loop, since a continuation line has nothing of its own to match and takes its entry's
  // answer.
  bool inEntry = false;
  std::size_t start = 0;
  const std::string& text = usageText();
  // Here start is the byte offset of the next unread line. Cutting at line feeds never splits a
  // multi-byte character such as the dash in the title, because in UTF-8 no byte of such a
  // character equals a line feed.
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // Covers a last line without a line feed: it runs to the end of the text, and the step below
    // then puts start one past the size, which ends the loop.
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    // Three blanks are enough to tell the two kinds apart, as an entry has a visible character in
    // its third column. Description lines indented by 26 blanks and option lines indented by 6, as
    // under "ai-assets restore", both count. An entry indented by a third blank would be taken as
    // part of the one before it.
    const bool continuation = line.rfind("   ", 0) == 0;
    // The word must be followed by a blank, a comma or the end of the line, so "ai" does not pick
    // up "ai-assets", while "--help" finds the entry written "--help, -h". Calling rfind with
    // position 0 tests only the start of the line. Headings and empty lines come through here too
    // and, matching nothing, switch the flag off, so an entry cannot run on into the next section.
    if (!continuation) inEntry = line.rfind("  " + word + " ", 0) == 0 || line == "  " + word ||
                                 line.rfind("  " + word + ",", 0) == 0;
    // Puts back the line feed that the cut removed, so the collected text always ends in one.
    if (inEntry) entries += line + "\n";
  }
  // Reached for a word that starts no entry, including a short form mentioned only inside a line,
  // such as "ask" in the aliases note. The reader then gets the full help instead of a bare
  // header.
  if (entries.empty()) {
    printUsage(out);
    return;
  }
  // The word is echoed only after it matched, so it repeats text found in the block. No closing
  // line feed is added because the last entry line brings its own.
  out << "Usage: corvane " << word << " ...\n\n" << entries << std::flush;
}

}  // namespace corvane
