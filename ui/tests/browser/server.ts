import { existsSync, readFileSync, statSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { join, resolve } from 'node:path';

// The policy the program sends with every HTML page, read from its one definition.
export function contentSecurityPolicy(): string {
  const header = readFileSync(resolve(process.cwd(), '../src/assets/assets.hpp'), 'utf8');
  const m = /kContentSecurityPolicy\s*=\s*((?:\s*"[^"]*")+);/.exec(header);
  if (!m) throw new Error('no kContentSecurityPolicy in assets.hpp');
  return [...m[1].matchAll(/"([^"]*)"/g)].map((x) => x[1]).join('');
}

const TYPES: Record<string, string> = { '.html': 'text/html', '.css': 'text/css', '.js': 'text/javascript' };

// The same lookup rules as the embedded table: any miss is the page document.
function resolveFile(dist: string, url: string): string {
  let path = new URL(url, 'http://x').pathname;
  if (path.endsWith('/')) path = path.slice(0, -1);
  path = decodeURIComponent(path).replace(/^\//, '') || 'index.html';
  for (const candidate of [path, `${path}.html`, `${path}/index.html`, 'index.html']) {
    const file = join(dist, candidate);
    if (file.startsWith(dist) && existsSync(file) && statSync(file).isFile()) return file;
  }
  return join(dist, 'index.html');
}

export async function serve(dist: string): Promise<{ origin: string; close(): Promise<void> }> {
  const policy = contentSecurityPolicy();
  const server: Server = createServer((req, res) => {
    const file = resolveFile(dist, req.url ?? '/');
    const ext = file.slice(file.lastIndexOf('.'));
    const headers: Record<string, string> = { 'Content-Type': TYPES[ext] ?? 'application/octet-stream' };
    if (ext === '.html') headers['Content-Security-Policy'] = policy;
    res.writeHead(200, headers);
    res.end(readFileSync(file));
  });
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
  const { port } = server.address() as AddressInfo;
  return {
    origin: `http://127.0.0.1:${port}`,
    close: () => new Promise((r) => server.close(() => r())),
  };
}
