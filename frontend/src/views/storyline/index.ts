// The storyline editor. The folder's shape: the model and its arithmetic (timeline.ts), a pure
// reducer for every change to it (timelineReducer.ts), hooks for what touches the page or the
// clock (playback, clip dragging, the scroll that follows the playhead), one file per component,
// and the browser tests' hook (testHook.ts), present only in test builds.
export { default } from "./StorylineEditor";
