/** @type {import('tailwindcss').Config} */
export default {
  content: ['./index.html', './src/**/*.{svelte,js}'],
  theme: {
    extend: {
      colors: {
        brand: 'rgb(68 190 117)',
        danger: 'rgb(220 38 38)',
        grey: 'rgb(115 115 115)',
        disabled: 'rgb(229 229 229)',
        page: 'rgb(253 254 254)',
      },
      fontFamily: {
        sans: ['Comfortaa', 'ui-sans-serif', 'system-ui', 'sans-serif'],
      },
    },
  },
  plugins: [],
};
