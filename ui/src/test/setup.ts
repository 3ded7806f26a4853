// Testing Library's waits (findBy..., waitFor) look for their condition for
// longer than their default second, so a loaded machine does not fail them.
import { configure } from "@testing-library/react";

import { scaled } from "./waitScale";

configure({ asyncUtilTimeout: scaled(10_000) });
