import { act } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';

const setUrl = (url: string) => (window as unknown as { happyDOM: { setURL(u: string): void } }).happyDOM.setURL(url);

async function load() {
  vi.resetModules();
  await act(async () => {
    await import('../../src/main.tsx');
  });
}

afterEach(() => {
  document.body.innerHTML = '';
  setUrl('http://localhost/');
});

describe('page entry', () => {
  it('without a root element it renders nothing and stops with its error', async () => {
    await expect(load()).rejects.toThrow("Tandemquill's window could not be created.");
    expect(document.body.innerHTML).toBe('');
  });

  it.each([
    { url: 'http://localhost/index.html', view: '.app-shell' },
    { url: 'http://localhost/index.html?toast=1', view: '.transfer-toast' },
    { url: 'http://localhost/index.html?a=b&toast=1', view: '.transfer-toast' },
  ])('$url renders $view', async ({ url, view }) => {
    setUrl(url);
    document.body.innerHTML = '<div id="root"></div>';
    await load();
    const root = document.getElementById('root')!;
    expect(root.querySelector(view)).not.toBeNull();
    expect(root.querySelectorAll('.app-shell, .transfer-toast')).toHaveLength(1);
  });
});
