#!/usr/bin/env node
// Starts the S3 test peer (@20minutes/s3rver) on 127.0.0.1 with one bucket
// (run it with node --openssl-legacy-provider: its listing continuation
// tokens use DES)
// and one key pair, verifying every request's Signature V4; prints
// "listening <port>" once it accepts connections. Used by the storage tests.
//
//   node s3-peer.js --directory <dir> [--port 0] [--bucket b]
//                   [--access-key k] [--secret-key s]
'use strict';

const path = require('path');

function option(name, fallback) {
  const i = process.argv.indexOf(`--${name}`);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

const directory = option('directory');
if (!directory) {
  console.error('s3-peer: --directory is required');
  process.exit(2);
}
const port = Number(option('port', '0'));
const bucket = option('bucket', 'test-bucket');
const accessKey = option('access-key', 'CORVANETESTACCESSKEY');
const secretKey = option('secret-key', 'corvane/test/secret/key/0123456789abcdef');

const base = path.join(__dirname, 'node_modules', '@20minutes', 's3rver');
const S3rver = require(base);
const AWSAccount = require(path.join(base, 'lib', 'models', 'account'));

// Only our key pair is accepted: drop the built-in one.
AWSAccount.DUMMY_ACCOUNT.revokeAccessKey('S3RVER');
AWSAccount.DUMMY_ACCOUNT.createKeyPair(accessKey, secretKey);

require('fs').mkdirSync(directory, { recursive: true });
const server = new S3rver({
  address: '127.0.0.1',
  port,
  directory,
  silent: true,
  vhostBuckets: false,
  allowMismatchedSignatures: false,
  configureBuckets: [{ name: bucket }],
});

server.run().then(
  (address) => {
    process.stdout.write(`listening ${address.port}\n`);
  },
  (err) => {
    console.error(`s3-peer: ${err.stack || err}`);
    process.exit(1);
  },
);

for (const signal of ['SIGTERM', 'SIGINT']) {
  process.on(signal, () => process.exit(0));
}
