// Reads the maker's web host from the one file the C++ build reads too, and
// refuses what that build would refuse, so the about panel always names the
// host the program opens.
import { readFileSync } from 'node:fs';

const ONE_HOST = /^([a-z0-9](?:[a-z0-9.-]*[a-z0-9])?)\n$/;

export function readWebHost(path: string): string {
  const match = ONE_HOST.exec(readFileSync(path, 'utf8'));
  if (!match) throw new Error(`${path} must hold one host name in lower case and a line feed`);
  return match[1];
}
