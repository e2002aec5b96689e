declare module 'virtual:kelm-catalog' {
  const entries: Array<[string, string[]]>;
  export default entries;
}
