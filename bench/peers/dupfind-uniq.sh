LC_ALL=C uniq Data.tel >lalala.tmp && LC_ALL=C uniq -D Data.tel >povtors.tmp
