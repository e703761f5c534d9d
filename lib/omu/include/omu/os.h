// Facts about the machine the process runs on.
#pragma once

// The number of online processors; at least 1.
unsigned int omu_os_ncpus(void);
