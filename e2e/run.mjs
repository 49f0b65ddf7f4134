import { runAll } from "./harness.mjs";
import "./tests/bridge.test.mjs";
import "./tests/library.test.mjs";
import "./tests/speech.test.mjs";
import "./tests/window.test.mjs";

const bin = process.argv[2];
const { passed, failed } = await runAll(bin);
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
