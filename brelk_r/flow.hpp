// The generator dialogue.
#pragma once

void brelk();
