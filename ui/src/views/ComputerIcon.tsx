export function ComputerIcon({ small = false }: { small?: boolean }) {
  return (
    <svg
      className={small ? 'computer small' : 'computer'}
      viewBox="0 0 64 64"
      fill="none"
      stroke="currentColor"
      strokeWidth={2}
      aria-hidden="true"
      focusable="false"
    >
      <rect x={8} y={10} width={48} height={34} rx={4} />
      <path d="M25 44v9M39 44v9M19 54h26" strokeLinecap="round" />
    </svg>
  );
}
