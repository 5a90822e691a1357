// Passes the conformance suite's requests to the development server's /mcp
// with the bearer token the suite does not know, headers otherwise as sent
// (Host and Origin included, for the DNS rebinding checks).
// Usage: node proxy.mjs <listen-port> <devserver-port> <token>
import http from 'node:http';

const [listenPort, targetPort, token] = process.argv.slice(2);
http
  .createServer((req, res) => {
    const headers = { ...req.headers, authorization: `Bearer ${token}` };
    const forward = http.request(
      { host: '127.0.0.1', port: Number(targetPort), method: req.method, path: req.url, headers },
      (answer) => {
        res.writeHead(answer.statusCode, answer.headers);
        answer.pipe(res);
      },
    );
    forward.on('error', () => {
      res.writeHead(502);
      res.end();
    });
    req.pipe(forward);
  })
  .listen(Number(listenPort), '127.0.0.1', () => console.log('ready'));
