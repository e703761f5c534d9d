// The XSLT 1.0 stylesheet served at "/tarnlib.xsl": lays the statistics
// document out as one XHTML page. Its paths follow the document that
// statschannel.cc writes, element for element.

extern const char ns_statschannel_xsl[];

// The preceding extern declaration gives this array external linkage; a namespace-scope const
// would otherwise be private to this file. The XML declaration must directly follow the opening
// parenthesis, since even a newline before it makes the stylesheet ill-formed, and the text must
// never contain the closing delimiter. Each select passed to "pairs" is evaluated in the caller's
// context, so "rdtype" inside the views loop means that view's own children. A path that matches
// nothing yields an empty cell or table, not an error, so a renamed element fails silently. Rows
// count from 1: the first gets class row1, the second row0.
const char ns_statschannel_xsl[] = R"XSL(<?xml version="1.0" encoding="UTF-8"?>
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform"
    xmlns="http://www.w3.org/1999/xhtml">
  <xsl:output method="xml" indent="yes" encoding="UTF-8"
      doctype-public="-//W3C//DTD XHTML 1.0 Strict//EN"
      doctype-system="http://www.w3.org/TR/xhtml1/DTD/xhtml1-strict.dtd"/>

  <!-- A two-column table of name/counter pairs. -->
  <xsl:template name="pairs">
    <xsl:param name="rows"/>
    <table class="counters">
      <xsl:for-each select="$rows">
        <tr class="{concat('row', position() mod 2)}">
          <th class="name"><xsl:value-of select="name"/></th>
          <td class="counter"><xsl:value-of select="counter"/></td>
        </tr>
      </xsl:for-each>
    </table>
  </xsl:template>

  <xsl:template match="omu/tarn/statistics">
    <html>
      <head>
        <title>tarnsrv statistics</title>
        <style type="text/css">
body { font-family: sans-serif; background: #ffffff; color: #000000; }
h1 { font-size: 150%; }
h2 { font-size: 120%; margin-top: 1.5em; }
table { border-collapse: collapse; margin-bottom: 1em; }
th.header { background: #404060; color: #ffffff; padding: 2px 8px; text-align: left; }
tr.row0 { background: #f0f0f8; }
tr.row1 { background: #ffffff; }
th.name { text-align: left; font-weight: normal; padding: 1px 8px; }
td.counter, td.cell { text-align: right; padding: 1px 8px; }
td.text { text-align: left; padding: 1px 8px; }
        </style>
      </head>
      <body>
        <h1>tarnsrv statistics</h1>

        <h2>Times</h2>
        <table class="times">
          <tr class="row0">
            <th class="name">boot-time</th>
            <td class="text"><xsl:value-of select="server/boot-time"/></td>
          </tr>
          <tr class="row1">
            <th class="name">current-time</th>
            <td class="text"><xsl:value-of select="server/current-time"/></td>
          </tr>
        </table>

        <h2>Incoming Requests</h2>
        <xsl:call-template name="pairs">
          <xsl:with-param name="rows" select="server/requests/opcode"/>
        </xsl:call-template>

        <h2>Incoming Queries</h2>
        <xsl:call-template name="pairs">
          <xsl:with-param name="rows" select="server/queries-in/rdtype"/>
        </xsl:call-template>

        <xsl:for-each select="views/view">
          <h2>Outgoing Queries from View <xsl:value-of select="name"/></h2>
          <xsl:call-template name="pairs">
            <xsl:with-param name="rows" select="rdtype"/>
          </xsl:call-template>
        </xsl:for-each>

        <h2>Server Statistics</h2>
        <xsl:call-template name="pairs">
          <xsl:with-param name="rows" select="server/nsstat"/>
        </xsl:call-template>

        <h2>Zone Maintenance Statistics</h2>
        <xsl:call-template name="pairs">
          <xsl:with-param name="rows" select="server/zonestat"/>
        </xsl:call-template>

        <h2>Resolver Statistics (Common)</h2>
        <xsl:call-template name="pairs">
          <xsl:with-param name="rows" select="server/resstat"/>
        </xsl:call-template>

        <xsl:for-each select="views/view">
          <h2>Resolver Statistics for View <xsl:value-of select="name"/></h2>
          <xsl:call-template name="pairs">
            <xsl:with-param name="rows" select="resstat"/>
          </xsl:call-template>
        </xsl:for-each>

        <xsl:for-each select="views/view[cache]">
          <h2>Cache DB RRsets for View <xsl:value-of select="name"/>
            (cache <xsl:value-of select="cache/@name"/>)</h2>
          <xsl:call-template name="pairs">
            <xsl:with-param name="rows" select="cache/rrset"/>
          </xsl:call-template>
        </xsl:for-each>

        <h2>Socket I/O Statistics</h2>
        <xsl:call-template name="pairs">
          <xsl:with-param name="rows" select="server/sockstat"/>
        </xsl:call-template>

        <xsl:for-each select="views/view">
          <h2>Zones for View <xsl:value-of select="name"/></h2>
          <table class="zones">
            <tr>
              <th class="header">Name</th>
              <th class="header">Class</th>
              <th class="header">Serial</th>
              <th class="header">Success</th>
              <th class="header">Referral</th>
              <th class="header">NXRRSET</th>
              <th class="header">NXDOMAIN</th>
              <th class="header">Failure</th>
              <th class="header">XfrReqDone</th>
              <th class="header">XfrRej</th>
            </tr>
            <xsl:for-each select="zones/zone">
              <tr class="{concat('row', position() mod 2)}">
                <td class="text"><xsl:value-of select="name"/></td>
                <td class="text"><xsl:value-of select="rdataclass"/></td>
                <td class="cell"><xsl:value-of select="serial"/></td>
                <td class="cell"><xsl:value-of select="counters/QrySuccess"/></td>
                <td class="cell"><xsl:value-of select="counters/QryReferral"/></td>
                <td class="cell"><xsl:value-of select="counters/QryNxrrset"/></td>
                <td class="cell"><xsl:value-of select="counters/QryNXDOMAIN"/></td>
                <td class="cell"><xsl:value-of select="counters/QryFailure"/></td>
                <td class="cell"><xsl:value-of select="counters/XfrReqDone"/></td>
                <td class="cell"><xsl:value-of select="counters/XfrRej"/></td>
              </tr>
            </xsl:for-each>
          </table>
        </xsl:for-each>

        <h2>Network Status</h2>
        <table class="sockets">
          <tr>
            <th class="header">ID</th>
            <th class="header">Name</th>
            <th class="header">Type</th>
            <th class="header">References</th>
            <th class="header">LocalAddress</th>
            <th class="header">PeerAddress</th>
            <th class="header">State</th>
          </tr>
          <xsl:for-each select="socketmgr/sockets/socket">
            <tr class="{concat('row', position() mod 2)}">
              <td class="text"><xsl:value-of select="id"/></td>
              <td class="text"><xsl:value-of select="name"/></td>
              <td class="text"><xsl:value-of select="type"/></td>
              <td class="cell"><xsl:value-of select="references"/></td>
              <td class="text"><xsl:value-of select="local-address"/></td>
              <td class="text"><xsl:value-of select="peer-address"/></td>
              <td class="text">
                <xsl:for-each select="states/state">
                  <xsl:value-of select="."/>
                  <xsl:if test="position() != last()"><xsl:text> </xsl:text></xsl:if>
                </xsl:for-each>
              </td>
            </tr>
          </xsl:for-each>
        </table>

        <h2>Task Manager Configuration</h2>
        <table class="taskmgr">
          <tr class="row0">
            <th class="name">Thread-Model</th>
            <td class="text"><xsl:value-of select="taskmgr/thread-model/type"/></td>
          </tr>
          <tr class="row1">
            <th class="name">Worker Threads</th>
            <td class="cell"><xsl:value-of select="taskmgr/thread-model/worker-threads"/></td>
          </tr>
          <tr class="row0">
            <th class="name">Default Quantum</th>
            <td class="cell"><xsl:value-of select="taskmgr/thread-model/default-quantum"/></td>
          </tr>
          <tr class="row1">
            <th class="name">Tasks Running</th>
            <td class="cell"><xsl:value-of select="taskmgr/thread-model/tasks-running"/></td>
          </tr>
        </table>

        <h2>Tasks</h2>
        <table class="tasks">
          <tr>
            <th class="header">ID</th>
            <th class="header">Name</th>
            <th class="header">References</th>
            <th class="header">State</th>
            <th class="header">Quantum</th>
          </tr>
          <xsl:for-each select="taskmgr/tasks/task">
            <tr class="{concat('row', position() mod 2)}">
              <td class="text"><xsl:value-of select="id"/></td>
              <td class="text"><xsl:value-of select="name"/></td>
              <td class="cell"><xsl:value-of select="references"/></td>
              <td class="text"><xsl:value-of select="state"/></td>
              <td class="cell"><xsl:value-of select="quantum"/></td>
            </tr>
          </xsl:for-each>
        </table>

        <h2>Memory Usage Summary</h2>
        <table class="memsummary">
          <xsl:for-each select="memory/summary/*">
            <tr class="{concat('row', position() mod 2)}">
              <th class="name"><xsl:value-of select="name()"/></th>
              <td class="counter"><xsl:value-of select="."/></td>
            </tr>
          </xsl:for-each>
        </table>

        <h2>Memory Contexts</h2>
        <table class="contexts">
          <tr>
            <th class="header">ID</th>
            <th class="header">Name</th>
            <th class="header">References</th>
            <th class="header">TotalUse</th>
            <th class="header">InUse</th>
            <th class="header">MaxUse</th>
            <th class="header">BlockSize</th>
            <th class="header">Pools</th>
            <th class="header">HiWater</th>
            <th class="header">LoWater</th>
          </tr>
          <xsl:for-each select="memory/contexts/context">
            <tr class="{concat('row', position() mod 2)}">
              <td class="text"><xsl:value-of select="id"/></td>
              <td class="text"><xsl:value-of select="name"/></td>
              <td class="cell"><xsl:value-of select="references"/></td>
              <td class="cell"><xsl:value-of select="total"/></td>
              <td class="cell"><xsl:value-of select="inuse"/></td>
              <td class="cell"><xsl:value-of select="maxinuse"/></td>
              <td class="cell"><xsl:value-of select="blocksize"/></td>
              <td class="cell"><xsl:value-of select="pools"/></td>
              <td class="cell"><xsl:value-of select="hiwater"/></td>
              <td class="cell"><xsl:value-of select="lowater"/></td>
            </tr>
          </xsl:for-each>
        </table>
      </body>
    </html>
  </xsl:template>

  <!-- Text outside the statistics element is not shown. -->
  <xsl:template match="text()"/>
</xsl:stylesheet>
)XSL";
