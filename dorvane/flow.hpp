// The twin-law driver.
#pragma once

void dorvane();
