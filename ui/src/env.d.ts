declare module '*.css';

// The maker's web host, put in by the build from src/website/host.txt.
declare const __KELM_WEB_HOST__: string;
