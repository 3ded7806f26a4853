// Lint rules for the interface: TypeScript's recommended set, React's, and
// the hooks rules; outside data never becomes HTML.
import js from "@eslint/js";
import react from "eslint-plugin-react";
import reactHooks from "eslint-plugin-react-hooks";
import globals from "globals";
import tseslint from "typescript-eslint";

export default tseslint.config(
  { ignores: ["dist/", "node_modules/"] },
  js.configs.recommended,
  ...tseslint.configs.recommended,
  {
    files: ["src/**/*.{ts,tsx}", "contract/**/*.ts"],
    plugins: { react, "react-hooks": reactHooks },
    languageOptions: { globals: { ...globals.browser } },
    settings: { react: { version: "detect" } },
    rules: {
      ...react.configs.recommended.rules,
      ...react.configs["jsx-runtime"].rules,
      "react-hooks/rules-of-hooks": "error",
      "react-hooks/exhaustive-deps": "error",
      "react/no-danger": "error",
      "react/prop-types": "off",
      "no-restricted-properties": [
        "error",
        { property: "innerHTML", message: "Put outside data into text nodes, never into HTML." },
        { property: "outerHTML", message: "Put outside data into text nodes, never into HTML." },
      ],
    },
  },
  { files: ["contract/**/*.ts"], languageOptions: { globals: { ...globals.node } } },
);
