// Helper of `scripts/demo.sh --workloads` for the AI-asset workload: talks to
// the Pinecone stand-in and the account-backend stand-in over loopback HTTP.
//
//   node demo-ai-assets.js seed    <pinecone-url> <api-key> <index>
//        an index of dimension 4 with vectors and metadata in two namespaces ("" and "team")
//   node demo-ai-assets.js change  <pinecone-url> <api-key> <index> <round>
//        changes some vectors and their metadata, adds new ones
//   node demo-ai-assets.js dump    <pinecone-url> <api-key> <index> <out.json>
//        every vector of every namespace, sorted, as one JSON document
//   node demo-ai-assets.js account <backend-url> <backend-key> <pinecone-url> <settings.sql>
//        an account and a registered device on the account-backend stand-in;
//        writes the agent's settings rows as SQL into <settings.sql> (mode 0600,
//        since it holds the session and the device key), never on the screen
"use strict";
const fs = require("fs");

async function call(url, method, headers, body) {
  const r = await fetch(url, {method, headers: {"Content-Type": "application/json", ...headers},
                              body: body === undefined ? undefined : JSON.stringify(body)});
  const text = await r.text();
  if (!r.ok) throw new Error(method + " " + url + ": HTTP " + r.status + " " + text);
  return text ? JSON.parse(text) : {};
}

function pinecone(base, key) {
  const h = {"Api-Key": key, "X-Pinecone-API-Version": "2024-10"};
  return {
    createIndex: (name) => call(base + "/indexes", "POST", h,
                                {name, dimension: 4, metric: "cosine", spec: {serverless: {cloud: "aws", region: "us-east-1"}}}),
    describe: (name) => call(base + "/indexes/" + encodeURIComponent(name), "GET", h),
    upsert: (host, namespace, vectors) => call(host + "/vectors/upsert", "POST", h, {vectors, namespace}),
    stats: (host) => call(host + "/describe_index_stats", "POST", h, {}),
    list: (host, namespace, token) => call(host + "/vectors/list?limit=100&namespace=" + encodeURIComponent(namespace) +
                                           (token ? "&paginationToken=" + encodeURIComponent(token) : ""), "GET", h),
    fetch: (host, namespace, ids) => call(host + "/vectors/fetch?" + ids.map((i) => "ids=" + encodeURIComponent(i)).join("&") +
                                          "&namespace=" + encodeURIComponent(namespace), "GET", h),
  };
}

function vector(i, round) {
  const meta = i % 3 === 0 ? {kind: "doc", n: i, round} : undefined;
  const v = {id: "id-" + String(i).padStart(3, "0"), values: [0.5 * i, -1 - round, 2.25, 0.001 * i]};
  if (meta) v.metadata = meta;
  return v;
}

// Keys sorted at every level, so equal indexes give equal bytes.
function canonical(x) {
  if (Array.isArray(x)) return x.map(canonical);
  if (x && typeof x === "object") {
    const out = {};
    for (const k of Object.keys(x).sort()) out[k] = canonical(x[k]);
    return out;
  }
  return x;
}

async function main() {
  const [cmd, ...a] = process.argv.slice(2);
  if (cmd === "seed" || cmd === "change" || cmd === "dump") {
    const [base, key, index] = a;
    const p = pinecone(base, key);
    if (cmd === "seed") await p.createIndex(index);
    // A new index takes upserts once it is ready.
    let described = await p.describe(index);
    for (let i = 0; i < 200 && !(described.status && described.status.ready); ++i) {
      await new Promise((r) => setTimeout(r, 50));
      described = await p.describe(index);
    }
    const host = described.host;
    if (cmd === "seed") {
      const all = [];
      for (let i = 0; i < 130; ++i) all.push(vector(i, 0));
      for (let i = 0; i < all.length; i += 50) await p.upsert(host, "", all.slice(i, i + 50));
      await p.upsert(host, "team", all.slice(0, 12));
      console.log("index " + index + ": 130 vectors in \"\", 12 in \"team\"");
    } else if (cmd === "change") {
      const round = Number(a[3] || 1);
      const changed = [];
      for (let i = 0; i < 130; i += 7) changed.push(vector(i, round));
      for (let i = 130; i < 130 + 5 * round; ++i) changed.push(vector(i, round));
      await p.upsert(host, "", changed);
      await p.upsert(host, "team", [vector(3, round), vector(200 + round, round)]);
      console.log("index " + index + ": " + changed.length + " vectors changed or added in \"\", 2 in \"team\"");
    } else {
      const stats = await p.stats(host);
      const result = {};
      for (const ns of Object.keys(stats.namespaces || {}).sort()) {
        const ids = [];
        let token;
        do {
          const page = await p.list(host, ns, token);
          for (const v of page.vectors || []) ids.push(v.id);
          token = page.pagination && page.pagination.next;
        } while (token);
        const vectors = {};
        for (let i = 0; i < ids.length; i += 100) Object.assign(vectors, (await p.fetch(host, ns, ids.slice(i, i + 100))).vectors);
        result[ns] = canonical(vectors);
      }
      fs.writeFileSync(a[3], JSON.stringify(result) + "\n");
      console.log("index " + index + ": " + Object.keys(result).map((ns) => JSON.stringify(ns) + " " +
                  Object.keys(result[ns]).length).join(", ") + " vectors written to " + a[3]);
    }
  } else if (cmd === "account") {
    const [backend, key, pineconeUrl, out] = a;
    const email = "demo@example.com", password = "demo pass phrase";
    await call(backend + "/__admin/users", "POST", {apikey: key}, {email, password});
    const session = await call(backend + "/auth/v1/token?grant_type=password", "POST", {apikey: key}, {email, password});
    const reg = await call(backend + "/functions/v1/register-device", "POST",
                           {apikey: key, Authorization: "Bearer " + session.access_token},
                           {name: "SRV01", platform: "windows", os_version: "10", agent_version: "1.27.3"});
    const rows = {supabase_url: backend + "/functions/v1", supabase_anon_key: key, access_token: session.access_token,
                  refresh_token: session.refresh_token, device_id: reg.data.device_id, device_key: reg.data.device_key,
                  pinecone_control_plane_url: pineconeUrl};
    const q = (s) => "'" + String(s).replace(/'/g, "''") + "'";
    const sql = Object.entries(rows).map(([k, v]) => "INSERT OR REPLACE INTO settings (key, value) VALUES (" + q(k) +
                                                     ", " + q(v) + ");").join("\n") + "\n";
    fs.writeFileSync(out, sql, {mode: 0o600});
    console.log("account " + email + " signed in; device " + reg.data.device_id + " registered; settings in " + out);
  } else {
    console.error("demo-ai-assets.js: unknown command " + cmd);
    process.exit(2);
  }
}

main().catch((e) => { console.error("demo-ai-assets.js: " + e.message); process.exit(1); });
