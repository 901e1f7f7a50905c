/* See libintl.h: no catalogs, so translation is the identity. */
#include "libintl.h"

/* The cast only drops const to match gettext's signature. The result is the caller's own string,
   so it must not be modified or freed. */
char *gettext(const char *msgid) { return (char *)msgid; }

char *dgettext(const char *domain, const char *msgid) {
  (void)domain;
  return (char *)msgid;
}

char *dcgettext(const char *domain, const char *msgid, int category) {
  (void)domain;
  (void)category;
  return (char *)msgid;
}

/* The two-form rule: only 1 picks the singular, so 0 gives msgid_plural. */
char *ngettext(const char *msgid, const char *msgid_plural, unsigned long n) {
  return (char *)(n == 1 ? msgid : msgid_plural);
}

char *dngettext(const char *domain, const char *msgid, const char *msgid_plural, unsigned long n) {
  (void)domain;
  return ngettext(msgid, msgid_plural, n);
}

char *dcngettext(const char *domain, const char *msgid, const char *msgid_plural, unsigned long n,
                 int category) {
  (void)domain;
  (void)category;
  return ngettext(msgid, msgid_plural, n);
}

/* The current domain is remembered only so that textdomain(NULL) answers as gettext's does. */
static const char *current_domain = "messages";

/* Null or an empty name only queries the current domain. A new name is kept as a pointer, not
   copied, so the caller's string must stay valid. */
char *textdomain(const char *domainname) {
  if (domainname != 0 && domainname[0] != '\0') current_domain = domainname;
  return (char *)current_domain;
}

char *bindtextdomain(const char *domainname, const char *dirname) {
  (void)domainname;
  return (char *)dirname;
}

char *bind_textdomain_codeset(const char *domainname, const char *codeset) {
  (void)domainname;
  return (char *)codeset;
}
