export default function Icon(props) {
  return (
    <svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 32 32" aria-hidden="true" {...props}>
      <defs>
        <linearGradient id="tolvane-logo" x1="0" y1="0" x2="1" y2="1">
          <stop offset="0" stop-color="#9b82ff" />
          <stop offset="1" stop-color="#5b3fe0" />
        </linearGradient>
      </defs>
      <rect x="1" y="1" width="30" height="30" rx="8" fill="url(#tolvane-logo)" />
      <path
        d="M9 10h14M16 10v13"
        stroke="#ffffff"
        stroke-width="3.2"
        stroke-linecap="round"
        fill="none"
      />
      <circle cx="23" cy="22" r="2.2" fill="#ffffff" />
    </svg>
  );
}
