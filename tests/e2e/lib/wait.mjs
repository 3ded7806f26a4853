// The suite's one factor for every wait of a test: CTest sets
// TOLVANGER_TEST_WAIT_SCALE from the machine's cores and load when it starts
// (tests/wait_scale.sh); a file run by hand waits at factor 1.
const given = Number(process.env.TOLVANGER_TEST_WAIT_SCALE);
export const waitScale = Number.isFinite(given) && given >= 1 ? given : 1;

// `ms` at the suite's factor.
export function scaled(ms) {
  return Math.ceil(ms * waitScale);
}
