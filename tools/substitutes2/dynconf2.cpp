/* No configuration store in kuvlfa and hostprobe: every setting is its default. */
#include "foundation/dynconf3.h"
#include "foundation/units.h"

extern "C" {

/* Marks this object, so that a check can prove kuvd never links it. */
int kuv_tool_substitute_dynconf2 = 1;

int dynconf_parse_rotate_values(const char *keyword, const char *text, int64_t values[2],
                                int *count, char *unit) {
    return 0;
}
int dynconf_time_unit(char unit) {
    return 0;
}
long dynconf_size_unit(char unit) {
    return 0;
}
int dynconf3_parsefile(dynconf3_t *dc, const char *filename, int missing_ok) {
    return 0;
}
double dynconf3_get_float_value(dynconf3_t *dc, conf_name_t name, double defval) {
    return defval;
}
long dynconf3_get_long_value(dynconf3_t *dc, conf_name_t name, long defval) {
    return defval;
}
void dynconf3_get_string_value(dynconf3_t *dc, conf_name_t name, vbuf_t **bufp) {}
long dynconf3_section_get_long_value(conf_section_t *section, conf_name_t name, long defval) {
    return defval;
}
void dynconf3_section_get_string_value(conf_section_t *section, conf_name_t name, vbuf_t **bufp) {}
void dynconf3_section_append_pbuf(conf_section_t *section, conf_name_t name, conf_type_t type,
                                  pbuf_t *dest) {}
void dynconf3_foreach_section(dynconf3_t *dc, conf_section_no_t section_no,
                              dynconf3_section_fn callback, void *arg) {}

}  // extern "C"
