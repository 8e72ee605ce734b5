#include "dcpsys.h"

HostEntry *currentHost = nullptr;
std::string remoteName;
std::vector<std::string> systemFields;
char gradeLimit = 'z';
char bestGrade = 'z';
