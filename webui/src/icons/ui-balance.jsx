export default function Icon(props) {
  return (
    <svg
      xmlns="http://www.w3.org/2000/svg"
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      stroke-width="2"
      stroke-linecap="round"
      stroke-linejoin="round"
      aria-hidden="true"
      {...props}
    >
      <rect x="3" y="6" width="18" height="14" rx="2" />
      <path d="M3 10h18M7 6V4h10v2" />
      <circle cx="16" cy="15" r="1.5" />
    </svg>
  );
}
