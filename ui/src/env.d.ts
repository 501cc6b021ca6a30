/// <reference types="vite/client" />

declare const __QB_RELEASE_API_URL__: string;
declare const __QB_RELEASE_PAGE_URL__: string;
