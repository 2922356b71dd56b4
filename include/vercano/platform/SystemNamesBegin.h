// No include guard: opens a stretch of a public header (closed by
// SystemNamesEnd.h, which must follow in the same header) in which the
// macros of the system's own headers for names of this layer are set
// aside. On Windows <windows.h>, <wininet.h> and <winsock2.h> define these
// names as macros (the same values, or their A forms); a host may include
// them before the layer's headers, and gets its macros back after.
#pragma push_macro("WM_NULL")
#undef WM_NULL
#pragma push_macro("WM_PAINT")
#undef WM_PAINT
#pragma push_macro("WM_NCLBUTTONDOWN")
#undef WM_NCLBUTTONDOWN
#pragma push_macro("WM_KEYDOWN")
#undef WM_KEYDOWN
#pragma push_macro("WM_KEYUP")
#undef WM_KEYUP
#pragma push_macro("WM_CHAR")
#undef WM_CHAR
#pragma push_macro("WM_SYSKEYDOWN")
#undef WM_SYSKEYDOWN
#pragma push_macro("WM_SYSKEYUP")
#undef WM_SYSKEYUP
#pragma push_macro("WM_TIMER")
#undef WM_TIMER
#pragma push_macro("WM_MOUSEMOVE")
#undef WM_MOUSEMOVE
#pragma push_macro("WM_LBUTTONDOWN")
#undef WM_LBUTTONDOWN
#pragma push_macro("WM_LBUTTONUP")
#undef WM_LBUTTONUP
#pragma push_macro("WM_LBUTTONDBLCLK")
#undef WM_LBUTTONDBLCLK
#pragma push_macro("WM_RBUTTONDOWN")
#undef WM_RBUTTONDOWN
#pragma push_macro("WM_RBUTTONUP")
#undef WM_RBUTTONUP
#pragma push_macro("WM_MBUTTONDOWN")
#undef WM_MBUTTONDOWN
#pragma push_macro("WM_MOUSEWHEEL")
#undef WM_MOUSEWHEEL
#pragma push_macro("WM_USER")
#undef WM_USER
#pragma push_macro("MB_OK")
#undef MB_OK
#pragma push_macro("IDOK")
#undef IDOK
#pragma push_macro("INFINITE")
#undef INFINITE
#pragma push_macro("INTERNET_OPEN_TYPE_PRECONFIG")
#undef INTERNET_OPEN_TYPE_PRECONFIG
#pragma push_macro("INTERNET_OPEN_TYPE_DIRECT")
#undef INTERNET_OPEN_TYPE_DIRECT
#pragma push_macro("INTERNET_OPEN_TYPE_PROXY")
#undef INTERNET_OPEN_TYPE_PROXY
#pragma push_macro("INTERNET_FLAG_RELOAD")
#undef INTERNET_FLAG_RELOAD
#pragma push_macro("MessageBox")
#undef MessageBox
#pragma push_macro("DeleteFile")
#undef DeleteFile
#pragma push_macro("s_addr")
#undef s_addr
#pragma push_macro("INTERNET_FLAG_NO_AUTH")
#undef INTERNET_FLAG_NO_AUTH
#pragma push_macro("HTTP_QUERY_STATUS_CODE")
#undef HTTP_QUERY_STATUS_CODE
#pragma push_macro("HTTP_QUERY_FLAG_NUMBER")
#undef HTTP_QUERY_FLAG_NUMBER
