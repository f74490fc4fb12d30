// The browser test's public-origin driver: serves page.html over https on
// 127.0.0.1 as the web app's own origin (and as another https origin), with
// chromium told to trust the test's CA, to resolve both names to that server
// and to treat it as a public address, so that its local-network checks
// apply to the page's calls to the bridge on 127.0.0.1. Prints one JSON line
// with what the page saw in three runs:
//   denied:  the web app's origin without the loopback-network permission,
//            calling the bridge at --denied-bridge (which must see nothing);
//   granted: the web app's origin with the permission, calling --bridge;
//   other:   another origin with the permission, calling --bridge.
//
// usage: node public.js --bridge PORT --denied-bridge PORT --session NAME --expect FILE
//          --chromium PATH --cert CHAIN --key KEY --spki HASH --origin URL --other URL
"use strict";

const crypto = require("crypto");
const fs = require("fs");
const https = require("https");
const os = require("os");
const path = require("path");
const { chromium } = require("playwright-core");

function args() {
  const out = {};
  const argv = process.argv.slice(2);
  for (let i = 0; i + 1 < argv.length; i += 2) out[argv[i].replace(/^--/, "")] = argv[i + 1];
  const needed = ["bridge", "denied-bridge", "session", "expect", "chromium", "cert", "key", "spki", "origin", "other"];
  for (const need of needed) {
    if (!out[need]) throw new Error(`missing --${need}`);
  }
  return out;
}

function servePage(opts) {
  const page = fs.readFileSync(path.join(__dirname, "page.html"));
  const tls = { cert: fs.readFileSync(opts.cert), key: fs.readFileSync(opts.key) };
  const server = https.createServer(tls, (req, res) => {
    res.writeHead(200, { "Content-Type": "text/html; charset=utf-8", "Cache-Control": "no-store" });
    res.end(page);
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

async function main() {
  const opts = args();
  const sha256 = crypto.createHash("sha256").update(fs.readFileSync(opts.expect)).digest("hex");
  const server = await servePage(opts);
  const pagePort = server.address().port;
  const hosts = [new URL(opts.origin).host, new URL(opts.other).host];
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "tarvel-browser-"));
  let context;
  try {
    context = await chromium.launchPersistentContext(profile, {
      executablePath: opts.chromium,
      headless: true,
      timeout: 60000,
      args: [
        "--headless",
        "--disable-gpu",
        "--disable-quic",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--no-proxy-server",
        // The test CA's key: its certificates are trusted, no other.
        `--ignore-certificate-errors-spki-list=${opts.spki}`,
        // Both https names reach the page server on loopback (port 443 of
        // the name becomes the server's port); every other name fails.
        `--host-resolver-rules=${hosts.map((h) => `MAP ${h} 127.0.0.1:${pagePort}`).join(", ")}, ` +
          "MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
        // The page server counts as a public address, as the real site does.
        `--ip-address-space-overrides=127.0.0.1:${pagePort}=public`,
      ],
    });
    const page = context.pages()[0] || (await context.newPage());
    page.setDefaultTimeout(60000);
    const console_ = [];
    page.on("console", (message) => console_.push(message.text()));
    const cdp = await context.newCDPSession(page);
    const permit = (origin, setting) =>
      cdp.send("Browser.setPermission", { permission: { name: "loopback-network" }, setting, origin });
    const query = (bridge) =>
      `/public.html?bridge=${bridge}&session=${encodeURIComponent(opts.session)}&sha256=${sha256}`;

    await permit(opts.origin, "denied");
    await page.goto(opts.origin + query(opts["denied-bridge"]));
    const denied = await page.evaluate(() => window.runPublic());

    await permit(opts.origin, "granted");
    await page.goto(opts.origin + query(opts.bridge));
    const granted = await page.evaluate(() => window.runPublic());

    await permit(opts.other, "granted");
    await page.goto(opts.other + query(opts.bridge));
    const other = await page.evaluate(() => window.runRefused());

    console.log(JSON.stringify({ denied, granted, other, console: console_ }));
  } finally {
    if (context) await context.close();
    server.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(e && e.stack ? e.stack : String(e));
  process.exit(1);
});
