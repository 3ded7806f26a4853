// A release published on a loopback HTTPS server for the updater: a
// certificate authority made for the run, a throw-away minisign key made at
// test time, and the manifest, package and signature the updater fetches.
import { execFileSync } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";

import { startHttpsFiles } from "./doubles.mjs";

// Run with a home of the test's own, so nothing of the user's is read or written.
function openssl(dir, args) {
  execFileSync("openssl", args, { stdio: "ignore", env: { ...process.env, HOME: dir, RANDFILE: path.join(dir, ".rnd") } });
}

// An authority and a certificate for 127.0.0.1 signed by it.
export function makePki(dir) {
  fs.mkdirSync(dir, { recursive: true });
  const f = (n) => path.join(dir, n);
  const ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"];
  openssl(dir, ["req", ...ec, "-x509", "-days", "2", "-subj", "/CN=Tolvanger Test CA", "-keyout", f("ca.key"), "-out", f("ca.pem")]);
  openssl(dir, ["req", ...ec, "-subj", "/CN=127.0.0.1", "-keyout", f("server.key"), "-out", f("server.csr")]);
  fs.writeFileSync(f("server.ext"), "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n");
  openssl(dir, ["x509", "-req", "-in", f("server.csr"), "-CA", f("ca.pem"), "-CAkey", f("ca.key"), "-set_serial", "1", "-days", "2", "-extfile", f("server.ext"), "-out", f("server.pem")]);
  return { ca: f("ca.pem"), cert: f("server.pem"), key: f("server.key") };
}

// A minisign key pair: the public key in the form the application's settings
// carry (base64 of the key file), and prehashed ("ED") signatures.
export function makeSigningKey() {
  const { publicKey, privateKey } = crypto.generateKeyPairSync("ed25519");
  const keyId = crypto.randomBytes(8);
  const raw = Buffer.from(publicKey.export({ format: "jwk" }).x, "base64url");
  const keyFile = `untrusted comment: minisign public key\n${Buffer.concat([Buffer.from("Ed"), keyId, raw]).toString("base64")}\n`;
  return {
    setting: Buffer.from(keyFile).toString("base64"),
    sign(bytes) {
      const hash = crypto.createHash("blake2b512").update(bytes).digest();
      const sig = crypto.sign(null, hash, privateKey);
      const trusted = "timestamp:1700000000\tfile:tolvanger";
      const global = crypto.sign(null, Buffer.concat([sig, Buffer.from(trusted)]), privateKey);
      return (
        "untrusted comment: signature from a test key\n" +
        `${Buffer.concat([Buffer.from("ED"), keyId, sig]).toString("base64")}\n` +
        `trusted comment: ${trusted}\n${global.toString("base64")}\n`
      );
    },
  };
}

// Serves `dir/root` over HTTPS; publish() writes a release there.
export async function startReleaseServer(dir) {
  const pki = makePki(path.join(dir, "pki"));
  const root = path.join(dir, "root");
  fs.mkdirSync(root, { recursive: true });
  const server = await startHttpsFiles(dir, { root, cert: pki.cert, key: pki.key });
  return {
    ca: pki.ca,
    endpoint: server.url("latest.json"),
    // `signedBytes` is what the signature covers (the package unless a test
    // wants a signature that does not match); a slow package comes in pieces
    // 20 ms apart.
    publish({ version, pkg, key, signedBytes = pkg, slow = false }) {
      fs.writeFileSync(path.join(root, "package"), pkg);
      const manifest = {
        version,
        notes: "Test release",
        pub_date: "2026-01-01T00:00:00Z",
        platforms: { "linux-x86_64": { url: server.url(slow ? "slow/package" : "package"), signature: Buffer.from(key.sign(signedBytes)).toString("base64") } },
      };
      fs.writeFileSync(path.join(root, "latest.json"), JSON.stringify(manifest));
    },
    stop: () => server.stop(),
  };
}
