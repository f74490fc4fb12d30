// The browser test's driver: serves page.html on 127.0.0.1 (reached as
// http://localhost:PORT, an origin the bridge allows, and as
// http://127.0.0.1:PORT, one it refuses), loads it in the system chromium
// through playwright-core, and prints one JSON line with what the page saw.
//
// usage: node run.js --bridge PORT --session NAME --expect FILE --chromium PATH
"use strict";

const crypto = require("crypto");
const fs = require("fs");
const http = require("http");
const os = require("os");
const path = require("path");
const { chromium } = require("playwright-core");

function args() {
  const out = {};
  const argv = process.argv.slice(2);
  for (let i = 0; i + 1 < argv.length; i += 2) out[argv[i].replace(/^--/, "")] = argv[i + 1];
  for (const need of ["bridge", "session", "expect", "chromium"]) {
    if (!out[need]) throw new Error(`missing --${need}`);
  }
  return out;
}

function servePage() {
  const page = fs.readFileSync(path.join(__dirname, "page.html"));
  const server = http.createServer((req, res) => {
    res.writeHead(200, { "Content-Type": "text/html; charset=utf-8", "Cache-Control": "no-store" });
    res.end(page);
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

async function main() {
  const opts = args();
  const sha256 = crypto.createHash("sha256").update(fs.readFileSync(opts.expect)).digest("hex");
  const server = await servePage();
  const pagePort = server.address().port;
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
        // Nothing but loopback: every name except localhost fails to resolve.
        "--host-resolver-rules=MAP localhost 127.0.0.1, MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
      ],
    });
    const page = context.pages()[0] || (await context.newPage());
    page.setDefaultTimeout(60000);
    // The browser explains its CORS decisions on the console.
    const console_ = [];
    page.on("console", (message) => console_.push(message.text()));
    const query = `?bridge=${opts.bridge}&session=${encodeURIComponent(opts.session)}&sha256=${sha256}`;
    await page.goto(`http://localhost:${pagePort}/allowed.html${query}`);
    const allowed = await page.evaluate(() => window.runAllowed());
    await page.goto(`http://127.0.0.1:${pagePort}/refused.html${query}`);
    const refused = await page.evaluate(() => window.runRefused());
    console.log(JSON.stringify({ pagePort, allowed, refused, console: console_ }));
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
