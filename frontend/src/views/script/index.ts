// The script view. The folder's shape follows the storyline editor's: the arithmetic of the lines
// (lines.ts), a pure reducer for what the view shows (scriptReducer.ts), hooks for what comes from
// outside (job events and reloads, the parse of the typed text, voice previews), and one file per
// component.
export { default } from "./ScriptView";
