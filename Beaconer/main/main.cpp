// Beaconer: the background agent the job control starts on a schedule and when a watched folder
// gets a file. It takes no command-line options; everything it needs comes from its settings.
#include "Beaconer/launch/OVBeaconerLaunch.h"

int main() { return beaconerMain(); }
