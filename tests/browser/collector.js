// The Firefox test's page server: serves page.html over https on 127.0.0.1
// (on port 443, so that the page's origin carries no port, inside the test's
// private network) and collects what the page posts to /report. It prints
// "listening PORT" once it accepts connections, then the path of every
// request it serves, and the report as one line "report JSON"; it exits
// after the report, or after --timeout seconds with code 1.
//
// usage: node collector.js --cert CHAIN --key KEY [--port 443] [--timeout 60]
"use strict";

const fs = require("fs");
const https = require("https");
const path = require("path");

function args() {
  const out = { port: "443", timeout: "60" };
  const argv = process.argv.slice(2);
  for (let i = 0; i + 1 < argv.length; i += 2) out[argv[i].replace(/^--/, "")] = argv[i + 1];
  for (const need of ["cert", "key"]) {
    if (!out[need]) throw new Error(`missing --${need}`);
  }
  return out;
}

const opts = args();
const page = fs.readFileSync(path.join(__dirname, "page.html"));
const tls = { cert: fs.readFileSync(opts.cert), key: fs.readFileSync(opts.key) };
const server = https.createServer(tls, (req, res) => {
  console.log(`request ${req.method} ${req.url}`);
  if (req.method === "POST" && req.url === "/report") {
    let body = "";
    req.setEncoding("utf8");
    req.on("data", (piece) => (body += piece));
    req.on("end", () => {
      res.writeHead(204, { "Cache-Control": "no-store" });
      res.end();
      console.log(`report ${JSON.stringify(JSON.parse(body))}`);
      server.close();
      process.exit(0);
    });
    return;
  }
  if (req.url === "/favicon.ico") {
    res.writeHead(404);
    res.end();
    return;
  }
  res.writeHead(200, { "Content-Type": "text/html; charset=utf-8", "Cache-Control": "no-store" });
  res.end(page);
});
server.listen(Number(opts.port), "127.0.0.1", () => console.log(`listening ${server.address().port}`));
setTimeout(() => {
  console.error(`no report within ${opts.timeout} s`);
  process.exit(1);
}, Number(opts.timeout) * 1000).unref();
