// tasksim: the task-registry stand-in program of the simulated Windows host.
#include "tasksim/task_registry.h"

int main(int argc, char** argv) { return winsim::runMultiCall(argc, argv, tasksim::family()); }
