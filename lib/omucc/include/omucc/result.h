// Result codes of the command-channel library and the registration of
// their texts.
#pragma once

#include <omu/result.h>

inline constexpr omu_result_t OMUCC_R_UNKNOWNVERSION = OMU_RESULTCLASS_OMUCC + 0;
inline constexpr omu_result_t OMUCC_R_SYNTAXERROR = OMU_RESULTCLASS_OMUCC + 1;
inline constexpr omu_result_t OMUCC_R_BADAUTH = OMU_RESULTCLASS_OMUCC + 2;
inline constexpr omu_result_t OMUCC_R_EXPIRED = OMU_RESULTCLASS_OMUCC + 3;
inline constexpr omu_result_t OMUCC_R_CLOCKSKEW = OMU_RESULTCLASS_OMUCC + 4;
inline constexpr omu_result_t OMUCC_R_DUPLICATE = OMU_RESULTCLASS_OMUCC + 5;
inline constexpr unsigned int OMUCC_R_NRESULTS = 6;

// Registers the library's result texts once per process (idempotent).
void omucc_result_register(void);
// Registers, then returns the text of any result code.
const char *omucc_result_totext(omu_result_t result);
