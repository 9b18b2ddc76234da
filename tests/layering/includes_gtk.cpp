// Compiled by the layering tests only: it must build with GTK's own flags and must not build with
// those of the GTK-free libraries.
#include <gtk/gtk.h>

int vorla_layering_probe() { return GTK_MAJOR_VERSION; }
