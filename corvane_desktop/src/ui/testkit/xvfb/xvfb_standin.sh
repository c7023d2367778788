# Sourced by the window's session tests: starts the account-backend stand-in
# on a free loopback port, makes its account (confirmed and onboarded) and
# puts its security check in the mode that passes at once. Expects $backend,
# $scratch, $key, $email and $password; sets $backend_pid and $base (the
# stand-in's root address); exits the test with a line when a step fails.
"$backend" --api-key "$key" --db "$scratch/backend.db" --port 0 >"$scratch/backend.out" 2>"$scratch/backend.err" &
backend_pid=$!
port=""
# Two minutes at most: a loaded machine can take long to start a process.
for _ in $(seq 1200); do
  port="$(sed -n 's/.*127\.0\.0\.1:\([0-9]*\).*/\1/p' "$scratch/backend.out" | head -1)"
  [[ -n "$port" ]] && break
  sleep 0.1
done
[[ -n "$port" ]] || { echo "the account-backend stand-in did not start"; cat "$scratch/backend.err"; exit 1; }
base="http://127.0.0.1:$port"
curl -sf -H "apikey: $key" -d "{\"email\":\"$email\",\"password\":\"$password\"}" "$base/__admin/users" >/dev/null ||
  { echo "no account"; exit 1; }
session="$(curl -sf -H "apikey: $key" -H 'Content-Type: application/json' \
  -d "{\"email\":\"$email\",\"password\":\"$password\"}" "$base/auth/v1/token?grant_type=password")"
token="$(printf '%s' "$session" | sed -n 's/.*"access_token":"\([^"]*\)".*/\1/p')"
user="$(printf '%s' "$session" | sed -n 's/.*"user":{[^}]*"id":"\([^"]*\)".*/\1/p')"
curl -sf -X PATCH -H "apikey: $key" -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
  -d '{"onboarded_at":"2026-01-01T00:00:00Z","storage_region":"ca"}' "$base/rest/v1/profiles?id=eq.$user" >/dev/null ||
  { echo "the account could not be onboarded"; exit 1; }
curl -sf -H "apikey: $key" -d '{"required":true,"mode":"auto"}' "$base/__admin/captcha" >/dev/null

