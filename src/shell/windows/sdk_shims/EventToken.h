// WebView2.h includes <EventToken.h> by the Windows SDK's spelling; MinGW-w64 ships it in lower
// case.
#include <eventtoken.h>
