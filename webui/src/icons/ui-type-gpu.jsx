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
      <rect x="2" y="6" width="18" height="11" rx="1.5" />
      <circle cx="8" cy="11.5" r="3" />
      <circle cx="15" cy="11.5" r="3" />
      <path d="M20 9h2M4 17v3M8 17v2" />
    </svg>
  );
}
